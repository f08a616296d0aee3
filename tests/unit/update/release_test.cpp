/*
 * Covers the JSON that drives an update: the description of a release, the updater settings, and
 * the target placeholder in endpoint addresses. The parsers get literal documents, one good one
 * and then variants with a single thing wrong, and each result is a value or an error. Signatures
 * and keys are base64 text inside the JSON and come out decoded, so the tests compare them with
 * the plain originals.
 */
#include "platform/update/release.hpp"

#include <gtest/gtest.h>

#include "fakes/update_fakes.hpp"

namespace qmr::update {
namespace {

using test::base64;

TEST(ReleaseDescription, ReadsTheDocumentedFormat) {
  // The document carries this text in base64, while the parsed field must equal the plain text:
  // decoding is part of the parser's work.
  const std::string sig = "untrusted comment: x\nline\ntrusted comment: t\nglobal\n";
  auto r = parse_release_description(R"({
    "version": "0.1.1-beta",
    "notes": "Corrections",
    "pub_date": "2026-12-01T12:00:00Z",
    "platforms": {
      "linux-x86_64": {"url": "https://dl.example.org/0.1.1/quillmere-agent", "signature": ")" +
                                     base64(sig) + R"("},
      "linux-aarch64": {"url": "https://dl.example.org/0.1.1/quillmere-agent-arm", "signature": ")" +
                                     base64(sig) + R"("}
    }
  })");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& d = r.value();
  EXPECT_EQ(d.version_text, "0.1.1-beta");
  EXPECT_EQ(d.notes, "Corrections");
  EXPECT_EQ(d.pub_date, "2026-12-01T12:00:00Z");
  ASSERT_EQ(d.platforms.size(), 2u);
  EXPECT_EQ(d.platforms.at("linux-x86_64").url, "https://dl.example.org/0.1.1/quillmere-agent");
  EXPECT_EQ(d.platforms.at("linux-x86_64").signature, sig);
}

TEST(ReleaseDescription, RejectsWhatItCannotUse) {
  // This entry is accepted in the last check of the test. The http case among the refusals differs
  // from it only in the scheme, so the scheme alone is what gets it refused.
  const std::string entry = R"({"url": "https://h/a", "signature": "c2ln"})";
  // The cases go from text that is not a JSON object, through missing or wrongly typed fields, to
  // faults inside a platform entry. A version with a leading "v" is refused, and so is a
  // description without platforms.
  const std::string cases[] = {
      "",
      "[]",
      "{\"version\": \"0.1.1\"",
      R"({"platforms": {}})",
      R"({"version": 11, "platforms": {}})",
      R"({"version": "v0.1.1", "platforms": {}})",
      R"({"version": "0.1.1"})",
      R"({"version": "0.1.1", "platforms": []})",
      R"({"version": "0.1.1", "notes": 3, "platforms": {}})",
      R"({"version": "0.1.1", "pub_date": {}, "platforms": {}})",
      R"({"version": "0.1.1", "platforms": {"linux-x86_64": "https://h/a"}})",
      R"({"version": "0.1.1", "platforms": {"linux-x86_64": {"url": "https://h/a"}}})",
      R"({"version": "0.1.1", "platforms": {"linux-x86_64": {"url": "http://h/a", "signature": "c2ln"}}})",
      R"({"version": "0.1.1", "platforms": {"linux-x86_64": {"url": "https://h/a", "signature": "not base64"}}})",
  };
  for (const auto& c : cases) {
    auto r = parse_release_description(c);
    ASSERT_FALSE(r.ok()) << c;
    // Whatever the fault, the message starts with the same words, so the position must be 0.
    EXPECT_EQ(r.error().rfind("description de version illisible : ", 0), 0u) << r.error();
  }
  // A null for the optional notes counts as absent, whereas the number 3 above is an error. The
  // platform name "t" shows that names are not checked against a list.
  EXPECT_TRUE(parse_release_description(R"({"version": "0.1.1", "notes": null, "platforms": {"t": )" + entry + "}}").ok());
}

TEST(UpdaterSettings, ReadsManifestSettings) {
  test::TestSigner signer;
  auto s = parse_updater_settings(R"({"endpoints": ["https://dl.example.org/desktop/{{target}}/latest.json"], "pubkey": ")" +
                                  signer.pubkey_base64() + "\"}");
  ASSERT_TRUE(s.ok()) << s.error();
  // The placeholder is still there after parsing; filling it in is left to fill_target().
  EXPECT_EQ(s.value().endpoints.at(0), "https://dl.example.org/desktop/{{target}}/latest.json");
  EXPECT_EQ(s.value().pubkey.key_id, signer.key_id);

  // The key is valid in the cases that use it, so those refusals must come from the endpoints:
  // missing from the list, not a list, or not https. The last two cases spoil the key instead.
  const std::string key = "\"" + signer.pubkey_base64() + "\"";
  const std::string bad[] = {
      "{}",
      R"({"endpoints": [], "pubkey": )" + key + "}",
      R"({"endpoints": "https://h/x", "pubkey": )" + key + "}",
      R"({"endpoints": ["http://h/x"], "pubkey": )" + key + "}",
      R"({"endpoints": ["https://h/x"]})",
      R"({"endpoints": ["https://h/x"], "pubkey": "AAAA"})",
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_updater_settings(b).ok()) << b;
}

TEST(FillTarget, ReplacesEveryPlaceholder) {
  EXPECT_EQ(fill_target("https://h/desktop/{{target}}/latest.json", "linux-x86_64"),
            "https://h/desktop/linux-x86_64/latest.json");
  // The search must go on after a replacement, or the second placeholder would stay.
  EXPECT_EQ(fill_target("https://h/{{target}}/{{target}}", "t"), "https://h/t/t");
  // Text that merely resembles the placeholder is passed through unchanged and raises no error.
  EXPECT_EQ(fill_target("https://h/{{targ}}", "t"), "https://h/{{targ}}");
}

}  // namespace
}  // namespace qmr::update
