/*
 * Checks UTF-8 and trims Unicode white space. Validation has to come first: decode and the trim
 * rely on the length announced by each lead byte and read the bytes after it without a bounds
 * check.
 */
#include "core/text.hpp"

#include <cstdint>

namespace qmr {

namespace {

// Decodes one scalar value at `i` of valid UTF-8; returns its length.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // Keeps the lead byte's payload bits: mask 0x1F for two bytes, 0x0F for three, 0x07 for four. E2
  // 80 89 gives 0x2, then 0x80, then 0x2009.
  cp = b & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    char32_t min;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      min = 0x10000;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    char32_t cp;
    decode(s, i, cp);
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates and values past
    // U+10FFFF.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Leading side: decode forward.
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    size_t n = decode(s, start, cp);
    if (!is_white_space(cp)) break;
    start += n;
  }
  // Trailing side: step back to each scalar's first byte.
  size_t end = s.size();
  while (end > start) {
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    char32_t cp;
    decode(s, b, cp);
    if (!is_white_space(cp)) break;
    end = b;
  }
  // The result points into the bytes of `s` and must not outlive them. It is empty when `s` holds
  // only white space.
  return s.substr(start, end - start);
}

}  // namespace qmr
