// minisign signatures, checked with libsodium: the public key as the updater
// settings carry it, the signature file of a release, and the check of a
// downloaded file against both.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace qmr::update {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 of the file; "Ed" (legacy): over the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// `encoded`: base64 of a minisign public-key file (comment line, key line).
// The comment line is not checked: minisign writes it shorter than its own
// documentation says.
Result<PublicKey> parse_public_key(std::string_view encoded);

// `text`: a minisign signature file (untrusted comment, signature, trusted
// comment, global signature); line ends LF or CRLF.
Result<Signature> parse_signature(std::string_view text);

// Key id, then the signature over `data`, then the global signature over the
// signature and the trusted comment.
Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data);

// The same over the whole contents of the file open as `fd`, read from its
// start: a prehashed signature streams the file through the hash; a legacy
// one maps it, since it signs the file itself.
Result<void> verify_file(const PublicKey& key, const Signature& sig, int fd);

// Key id as minisign prints it (upper-case hex of the little-endian number).
std::string key_id_hex(const std::array<unsigned char, 8>& id);

// Base64 (standard alphabet, padded) decoding; no white space allowed.
Result<std::string> decode_base64(std::string_view text);

}  // namespace qmr::update
