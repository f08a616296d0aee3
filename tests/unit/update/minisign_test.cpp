/*
 * Checks parsing and verification of minisign keys and signatures against files made by a test
 * signer. Most verification cases go through check(), which parses the signer's public key and the
 * signature text and then verifies the data, so an error may stem from the parser or from the
 * signature. The remaining tests feed the two parsers malformed input directly. A signature file
 * has four lines: an untrusted comment, the file signature, a trusted comment, and a global
 * signature that covers the trusted comment.
 */
#include "platform/update/minisign.hpp"

#include <gtest/gtest.h>

#include "fakes/update_fakes.hpp"

namespace qmr::update {
namespace {

using test::base64;
using test::TestSigner;

const std::string kData = "#!/bin/sh\necho new agent\n";

// A signature that does not parse comes back as an ordinary error, so callers can look at its text
// as with a failed verification.
Result<void> check(const TestSigner& key_owner, const std::string& sig_text, const std::string& data = kData) {
  auto key = parse_public_key(key_owner.pubkey_base64());
  EXPECT_TRUE(key.ok());
  auto sig = parse_signature(sig_text);
  if (!sig) return fail(sig.error());
  return verify(key.value(), sig.value(), data);
}

// The second argument of sign() selects the prehashed form (true) or the legacy one (false). Empty
// data is a valid message and must verify too.
TEST(Minisign, AcceptsPrehashedAndLegacy) {
  TestSigner signer;
  EXPECT_TRUE(check(signer, signer.sign(kData, true)).ok());
  EXPECT_TRUE(check(signer, signer.sign(kData, false)).ok());
  EXPECT_TRUE(check(signer, signer.sign("", true), "").ok());
}

TEST(Minisign, AcceptsCrlfLineEnds) {
  TestSigner signer;
  std::string sig = signer.sign(kData);
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(check(signer, crlf).ok());
}

TEST(Minisign, RejectsTamperingAndForeignKeys) {
  TestSigner signer, other;
  // Same key id as `signer` but another secret key: only the signature check can tell.
  TestSigner impostor;
  // With equal ids the comparison of key ids passes, which the "other key" case below does not get
  // past. The two cases therefore expect different messages.
  impostor.key_id = signer.key_id;

  // The leading newline keeps the search off the untrusted comment on the first line. The searched
  // text is 18 characters long, so the replacement starts right after it and runs to the end of
  // the line.
  auto swap_trusted_comment = [](std::string sig) {
    auto at = sig.find("\ntrusted comment: ") + 18;
    sig.replace(at, sig.find('\n', at) - at, "timestamp:1\tfile:evil");
    return sig;
  };
  struct Case {
    const char* name;
    std::string sig;
    std::string data;
    const char* error_part;
  };
  // The expected part of the message tells which check refused the input. In the last case the
  // file and its signature still match, so the global signature alone can reveal the change.
  const Case cases[] = {
      {"tampered file, prehashed", signer.sign(kData), kData + " ", "ne correspond pas"},
      {"tampered file, legacy", signer.sign(kData, false), "X" + kData.substr(1), "ne correspond pas"},
      {"other key", other.sign(kData), kData, "autre clé"},
      {"same key id, other key", impostor.sign(kData), kData, "ne correspond pas"},
      {"trusted comment altered", swap_trusted_comment(signer.sign(kData)), kData, "commentaire de confiance"},
  };
  for (const auto& c : cases) {
    auto r = check(signer, c.sig, c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(Minisign, ParsesPublicKeyFormOfTheSettings) {
  TestSigner signer;
  auto key = parse_public_key(signer.pubkey_base64());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value().key_id, signer.key_id);
  // The decoded file has a 55-character comment, a 56-character key line (42 bytes in base64) and
  // two newlines, 113 bytes in all. Base64 turns these into 38 groups of 4, or 152 characters.
  EXPECT_EQ(signer.pubkey_base64().size(), 152u);

  // "Ed" and 40 bytes make 42, a multiple of 3, so the line has no padding and the "=" added in
  // the last bad file makes it invalid.
  const std::string key_line = base64("Ed" + std::string(40, 'k'));
  const char* bad[] = {
      "",
      "not base64!",
      // the bare key line instead of the encoded file
      "RWROFpLMzPLLX5/hsbI7XQGArxFsaEF7mzViXUOzOiRZNDPXWgwfw0za",
  };
  for (const char* b : bad) EXPECT_FALSE(parse_public_key(b).ok()) << b;
  // These are encoded once more before parsing, so the outer base64 is valid and the refusal comes
  // from the contents: a missing line, a wrong prefix, one byte too few, or an unknown algorithm.
  const std::string bad_files[] = {
      "untrusted comment: k\n",
      "comment without the prefix\n" + key_line + "\n",
      "untrusted comment: k\n" + base64("Ed" + std::string(39, 'k')) + "\n",
      "untrusted comment: k\n" + base64("XX" + std::string(40, 'k')) + "\n",
      "untrusted comment: k\n" + key_line + "=\n",
  };
  for (const auto& f : bad_files) EXPECT_FALSE(parse_public_key(base64(f)).ok()) << f;
  // The comment line's length is not checked (minisign writes 55 characters).
  EXPECT_TRUE(parse_public_key(base64("untrusted comment: x\n" + key_line + "\n")).ok());
}

TEST(Minisign, RejectsMalformedSignatureFiles) {
  TestSigner signer;
  const std::string good = signer.sign(kData);
  // Returns line n of the good file, counted from 0 and without its newline.
  auto line = [&](int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = good.find('\n', start) + 1;
    return good.substr(start, good.find('\n', start) - start);
  };
  const std::string sig74 = line(1), tc = line(2), global = line(3);
  // Apart from the empty text, each case spoils one part of a good file: a missing or extra line,
  // a wrong comment prefix, an unknown algorithm, or a length one byte short (2 + 71 instead of 2
  // + 72, and 63 instead of 64).
  const std::string cases[] = {
      "",
      "untrusted comment: x\n" + sig74 + "\n" + tc + "\n",
      "comment\n" + sig74 + "\n" + tc + "\n" + global + "\n",
      "untrusted comment: x\n" + base64("ED" + std::string(71, 's')) + "\n" + tc + "\n" + global + "\n",
      "untrusted comment: x\n" + base64("EX" + std::string(72, 's')) + "\n" + tc + "\n" + global + "\n",
      "untrusted comment: x\n" + sig74 + "\ncomment: x\n" + global + "\n",
      "untrusted comment: x\n" + sig74 + "\n" + tc + "\n" + base64(std::string(63, 'g')) + "\n",
      "untrusted comment: x\n" + sig74 + "\n" + tc + "\n" + global + "\nextra\n",
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_signature(c).ok()) << c;
  // A further empty line at the end is tolerated, unlike the extra text above.
  EXPECT_TRUE(parse_signature(good + "\n").ok());
}

}  // namespace
}  // namespace qmr::update
