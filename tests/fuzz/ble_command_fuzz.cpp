// Command values written by a phone: parsing, the lossy decoding of the
// hello payload, the log form of unknown commands, and read slicing.
#include <cstddef>
#include <cstdint>

#include "ble/protocol.hpp"
#include "support/check.hpp"

namespace {

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Continuation bytes, C0, C1 and anything above F4 cannot start a sequence and get length 0.
    std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                  : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts at 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : len == 4 ? 0x10000 : 0;
    // Refuses overlong forms, surrogates and values past the last code point: E0 80 80 decodes to
    // 0, below the 0x800 minimum for three bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmr::ble;
  const Bytes value(data, data + size);
  const Command cmd = parse_command(value);
  if (cmd.kind == Command::Kind::Hello) {
    QMR_CHECK(valid_utf8(cmd.phone_id), "identifiant décodé invalide");
    const std::string raw(value.begin() + 1, value.end());
    // The payload after the command byte must survive unchanged only if it was valid; otherwise
    // the lossy decoding may differ from it.
    if (valid_utf8(raw)) QMR_CHECK(cmd.phone_id == raw, "identifiant valide modifié");
    const std::string name = advertised_name(cmd.phone_id);
    // The name must be a prefix of the id that does not cut a character in half.
    QMR_CHECK(cmd.phone_id.compare(0, name.size(), name) == 0 && valid_utf8(name), "nom annoncé invalide");
  } else {
    QMR_CHECK(cmd.phone_id.empty(), "identifiant hors hello");
  }
  const std::string line = unknown_command_line(value);
  QMR_CHECK(line.back() == ']', "ligne de commande inconnue");
  // The first byte doubles as the read offset, so short inputs also try offsets past the end. With
  // 3 bytes starting with 1, the tail has 2; starting with 3 or more, it is empty.
  const std::size_t offset = size ? data[0] : 0;
  const Bytes tail = slice_from(value, offset);
  QMR_CHECK(tail.size() == (offset < size ? size - offset : 0), "tranche de lecture");
  return 0;
}
