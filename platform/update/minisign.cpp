/*
 * Decodes minisign public keys and signature files into fixed-size fields, then checks data
 * against them with libsodium. The parsers test the decoded length before copying any bytes out.
 * verify and verify_file share the same two checks, key id and then signatures, and differ in how
 * they obtain the signed bytes: from memory, or from a descriptor. The paths into libsodium first
 * pass through sodium_ready, by way of decode_base64 or check_key_id.
 */
#include "platform/update/minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qmr::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The function-local static runs sodium_init once, even with several threads calling. It returns 1
// when the library was already initialised, hence the test for >= 0 and not for zero.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The returned views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a
// final line end adds no empty line, while blank lines in between are kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Comparing ids first gives a signature made with another key its own message, instead of a
// general mismatch. Both verify functions call this before any hashing, so it is also where they
// make sure libsodium is ready.
Result<void> check_key_id(const PublicKey& key, const Signature& sig) {
  if (!sodium_ready()) return fail("libsodium indisponible");
  if (sig.key_id != key.key_id)
    return fail("signature d'une autre clé (" + key_id_hex(sig.key_id) + ", attendue " + key_id_hex(key.key_id) + ")");
  return success();
}

// `signed_part`: the BLAKE2b-512 of the file for a prehashed signature, the
// file itself for a legacy one.
Result<void> check_signatures(const PublicKey& key, const Signature& sig, const unsigned char* signed_part,
                              std::size_t size) {
  if (crypto_sign_verify_detached(sig.signature.data(), signed_part, size, key.key.data()) != 0)
    return fail("signature invalide : le fichier ne correspond pas");
  // The global signature covers the 64 raw signature bytes followed directly by the trusted
  // comment without its prefix. Changing either the comment or the signature therefore makes this
  // second check fail.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), bytes(global), global.size(), key.key.data()) != 0)
    return fail("signature invalide : commentaire de confiance altéré");
  return success();
}

// Reads errno, so it must be called straight after the system call that failed.
Failure read_failure() { return fail(std::string("lecture du téléchargement impossible : ") + std::strerror(errno)); }

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return fail("libsodium indisponible");
  // Decoding never yields more bytes than there are characters (four characters give at most three
  // bytes), so this size is enough until the resize below.
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With no characters to ignore, a space or newline stops the decoder. Because `end` is passed,
  // it can report success after stopping early, so only an `end` at the last character proves that
  // the whole text was decoded.
  if (text.empty() ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("base64 invalide");
  out.resize(len);
  return out;
}

std::string key_id_hex(const std::array<unsigned char, 8>& id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string s;
  // Starts from the last byte, the most significant one: the bytes 01 02 03 04 05 06 07 08 print
  // as 0807060504030201.
  for (int i = 7; i >= 0; --i) {
    s += hex[id[static_cast<size_t>(i)] >> 4];
    s += hex[id[static_cast<size_t>(i)] & 15];
  }
  return s;
}

Result<PublicKey> parse_public_key(std::string_view encoded) {
  auto file = decode_base64(encoded);
  if (!file) return fail("clé publique invalide : " + file.error());
  // The lines are views into the string held by `file`, which stays alive until the function
  // returns.
  auto lines = split_lines(file.value());
  if (lines.size() < 2 || !starts_with(lines[0], kUntrusted)) return fail("clé publique invalide : format minisign attendu");
  auto raw = decode_base64(lines[1]);
  if (!raw) return fail("clé publique invalide : " + raw.error());
  const std::string& b = raw.value();
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the offsets 2 and 10
  // below follow from this.
  if (b.size() != 42) return fail("clé publique invalide : 42 octets attendus");
  if (b[0] != 'E' || b[1] != 'd') return fail("clé publique invalide : algorithme inconnu");
  PublicKey k;
  std::memcpy(k.key_id.data(), b.data() + 2, 8);
  std::memcpy(k.key.data(), b.data() + 10, 32);
  return k;
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 4 || !starts_with(lines[0], kUntrusted)) return fail("signature invalide : format minisign attendu");
  // Anything after the fourth line must be blank: a signature file is four lines.
  for (size_t i = 4; i < lines.size(); ++i)
    if (!lines[i].empty()) return fail("signature invalide : lignes en trop");
  auto raw = decode_base64(lines[1]);
  if (!raw) return fail("signature invalide : " + raw.error());
  const std::string& b = raw.value();
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (b.size() != 74) return fail("signature invalide : 74 octets attendus");
  Signature s;
  if (b[0] == 'E' && b[1] == 'D') s.prehashed = true;
  else if (b[0] == 'E' && b[1] == 'd') s.prehashed = false;
  else return fail("signature invalide : algorithme inconnu");
  std::memcpy(s.key_id.data(), b.data() + 2, 8);
  std::memcpy(s.signature.data(), b.data() + 10, 64);
  if (!starts_with(lines[2], kTrusted)) return fail("signature invalide : commentaire de confiance absent");
  // split_lines has already dropped a carriage return, so the comment has the same bytes with LF
  // and CRLF line ends. That matters because the global signature covers it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global.value().size() != 64) return fail("signature invalide : signature globale illisible");
  std::memcpy(s.global_signature.data(), global.value().data(), 64);
  return s;
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (auto known = check_key_id(key, sig); !known) return known;
  if (sig.prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // The null key makes this a plain unkeyed hash, and the 64-byte output is the message that was
    // signed.
    crypto_generichash(hash, sizeof hash, bytes(data), data.size(), nullptr, 0);
    return check_signatures(key, sig, hash, sizeof hash);
  }
  return check_signatures(key, sig, bytes(data), data.size());
}

Result<void> verify_file(const PublicKey& key, const Signature& sig, int fd) {
  if (auto known = check_key_id(key, sig); !known) return known;
  if (sig.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> chunk(256 * 1024);
    // Hashing in 256 KiB pieces keeps memory use constant whatever the file size. The explicit
    // offset makes the descriptor's current position irrelevant.
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return read_failure();
      if (n == 0) break;
      crypto_generichash_update(&state, chunk.data(), static_cast<unsigned long long>(n));
      at += n;
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    return check_signatures(key, sig, hash, sizeof hash);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return read_failure();
  // mmap refuses a length of zero, so an empty file is checked as an empty message without a
  // mapping.
  if (st.st_size == 0) return check_signatures(key, sig, nullptr, 0);
  const auto size = static_cast<std::size_t>(st.st_size);
  // The check takes the message as one contiguous block, which a read-only mapping gives without a
  // heap copy. It must stay mapped until check_signatures has returned.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return read_failure();
  auto checked = check_signatures(key, sig, static_cast<const unsigned char*>(map), size);
  ::munmap(map, size);
  return checked;
}

}  // namespace qmr::update
