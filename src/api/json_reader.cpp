/*
 * Reads JSON text in one forward pass straight into records, building no document tree.
 * read_record asks a RecordVisitor for its field names and lets it read each value through the
 * same Reader; values under unknown keys go through skip_value. The methods share one position in
 * the text and one sticky failure: the first message is kept, and reads started after it return
 * false at once. finish comes last, since the reads do not look at what follows the outermost
 * value. The helpers at the top decode UTF-8 and render strings and floats for the messages.
 */
#include "api/json_reader.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qmr::json {

namespace {

// Takes an int so that the negative value peek gives at the end of the text can be tested too; it
// matches neither this helper nor is_digit.
bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Decodes one UTF-8 sequence at `i`; false on a malformed one.
bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp) {
  // Bytes go through unsigned char because plain char may be signed: 0xE2 would then be negative
  // and pass the c < 0x80 test as ASCII.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  int len;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  // Each continuation byte adds six bits. For E2 82 AC the lead byte gives 0x02, then cp becomes
  // 0x82 and finally 0x20AC, the euro sign. i moves only on success.
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min turns away overlong forms: C0 80 decodes to 0, below the 0x80 that a two-byte sequence
  // must reach. Surrogates and values above 0x10FFFF are not valid UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  std::uint32_t cp;
  while (i < s.size())
    if (!next_code_point(s, i, cp)) return false;
  return true;
}

// Characters that Rust's Debug writes as \u{…}: controls, separators, format
// characters, private use, non-characters and the common combining marks.
// Rust consults the full Unicode tables; this covers what servers and phones
// plausibly send.
bool shown_escaped(std::uint32_t cp) {
  struct Range {
    std::uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x00, 0x1F},       {0x7F, 0x9F},       {0xAD, 0xAD},       {0xA0, 0xA0},       {0x300, 0x36F},
      {0x483, 0x489},     {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  // The last two code points of each plane are non-characters; masking off the plane and the low
  // bit catches them in one test, as 0x1FFFF & 0xFFFE gives 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return true;
  for (const auto& r : kRanges)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

double parse_double(std::string_view text) {
  // strtod follows LC_NUMERIC, which the GUI toolkit sets from the user's
  // locale; JSON numbers always use a dot.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminating NUL, which a view into the middle of the text lacks.
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

// Does no checking: the caller must pass a code point up to 0x10FFFF that is not a surrogate,
// which parse_escape sees to. U+00E9 takes the two-byte branch, where 0xC0 | 3 and 0x80 | 0x29
// give C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp;
    if (!next_code_point(s, i, cp)) {  // not expected: callers pass decoded UTF-8
      // next_code_point leaves i alone on failure, so stepping one byte here is what keeps the
      // loop moving.
      cp = 0xFFFD;
      i = start + 1;
    }
    switch (cp) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (shown_escaped(cp)) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += '}';
        } else if (cp == 0xFFFD && i == start + 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

// Lays out the shortest digits around the decimal point, whose place after the first digit is kk.
// 12.34 has digits 1234 and kk 2; 0.001234 has kk -2 and so gets two zeros after "0."; 1e15 has kk
// 16 and is written out with ".0", while 1e16 has kk 17 and stays "1e16". The value must be
// finite, as infinity and NaN have no exponent to find.
std::string format_float(double v) {
  std::string out;
  // signbit rather than v < 0, so that negative zero keeps its sign and prints as "-0.0".
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (v == 0) return out + "0.0";
  // Shortest round-trip digits, then the layout of Rust's float printer.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so the "+" of "1e+16" is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A parsed JSON number, in which kind tells which of the three members is set. Signed is used for
// negative integers alone.
struct Reader::Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string found() const {
    switch (kind) {
      case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
      case Kind::Signed: return "integer `" + std::to_string(i) + "`";
      case Kind::Float: break;
    }
    return "floating point `" + format_float(f) + "`";
  }
};

int Reader::peek_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return peek();
}

// Keeps the first failure and ignores later ones, so a method may carry on after an error without
// losing its cause. The false result lets callers fail and return in one statement.
bool Reader::fail_at(std::string message, std::size_t index) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    error_index_ = index;
  }
  return false;
}

// Records a failure that belongs to no single byte, such as a missing field. Its place stays open
// until the enclosing record has looked for its closing bracket: for {"a":1} lacking a required
// field that is column 7, just past the brace.
bool Reader::fail_unpositioned(std::string message) {
  if (!failed_) {
    failed_ = true;
    pending_position_ = true;
    message_ = std::move(message);
  }
  return false;
}

// Acts once per failure: the innermost record fixes the index, and enclosing records that move
// pos_ on their way out no longer change it.
void Reader::position_pending() {
  if (failed_ && pending_position_) {
    pending_position_ = false;
    error_index_ = pos_;
  }
}

std::string Reader::error_text() const {
  std::size_t line = 1, column = 0;
  const std::size_t end = pending_position_ ? pos_ : error_index_;
  for (std::size_t k = 0; k < end && k < text_.size(); ++k) {
    if (text_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return message_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Expects the caller to have consumed the first letter: for null, rest is "ull". What follows the
// word is not looked at here, so the x of "nullx" is left for the next read to refuse.
bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

// Decodes what follows a backslash already consumed. With a null out it stores nothing, which lets
// skip_string share it.
bool Reader::parse_escape(std::string* out) {
  if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
  const char c = text_[pos_++];
  auto put = [&](char ch) {
    if (out) *out += ch;
  };
  auto hex4 = [&](std::uint32_t& n) {
    // Fewer than four characters left counts as the end of the input, even when one of them is not
    // a hex digit, and the position moves to the end accordingly.
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      return fail_here("EOF while parsing a string");
    }
    n = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_val(static_cast<unsigned char>(text_[pos_++]));
      if (v < 0) return fail_here("invalid escape");
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
  };
  switch (c) {
    case '"': put('"'); return true;
    case '\\': put('\\'); return true;
    case '/': put('/'); return true;
    case 'b': put('\b'); return true;
    case 'f': put('\f'); return true;
    case 'n': put('\n'); return true;
    case 'r': put('\r'); return true;
    case 't': put('\t'); return true;
    case 'u': {
      std::uint32_t n1;
      if (!hex4(n1)) return false;
      if (!out) return true;  // skipped strings are not checked further
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
      if (n1 >= 0xD800 && n1 <= 0xDBFF) {
        if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
        if (text_[pos_] != '\\') return fail_here("unexpected end of hex escape");
        ++pos_;
        if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
        if (text_[pos_] != 'u') return fail_here("unexpected end of hex escape");
        ++pos_;
        std::uint32_t n2;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        // Each half carries ten bits: D83D and DE00 give (0x3D << 10) | 0x200 = 0xF600, and adding
        // 0x10000 makes 0x1F600.
        append_utf8(*out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
      }
      append_utf8(*out, n1);
      return true;
    }
    default: return fail_here("invalid escape");
  }
}

// Starts just past the opening quote and ends just past the closing one. On failure out holds what
// was decoded so far and is not to be used.
bool Reader::parse_string(std::string& out, bool validate_utf8) {
  out.clear();
  for (;;) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      // Checked once on the whole string, since raw bytes are copied one at a time; what escapes
      // append is valid already, as lone surrogates are refused there.
      if (validate_utf8 && !valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!parse_escape(&out)) return false;
    } else if (c < 0x20) {
      ++pos_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      out += static_cast<char>(c);
      ++pos_;
    }
  }
}

// Follows the syntax of parse_string but builds nothing, so the UTF-8 and surrogate pairing of a
// dropped string are not examined.
bool Reader::skip_string() {
  for (;;) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!parse_escape(nullptr)) return false;
    } else if (c < 0x20) {
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      ++pos_;
    }
  }
}

// Walks the number grammar first and converts afterwards, so from_chars and strtod_l see only
// well-formed text. pos_ ends on the first byte after the number; whether that byte may stand
// there is for the caller to find out.
bool Reader::parse_number(Number& n) {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
  const char first = text_[pos_++];
  if (first == '0') {
    // A leading zero must stand alone before the point or exponent: 0 and 0.5 pass, 01 does not.
    if (is_digit(peek())) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    return fail_here("invalid number");
  }
  bool is_float = false;
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return peek() < 0 ? fail_peek("EOF while parsing a value") : fail_peek("invalid number");
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(peek())) {
      ++pos_;
      return fail_here("invalid number");
    }
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  const std::string_view digits = text_.substr(start + (negative ? 1 : 0), pos_ - start - (negative ? 1 : 0));
  if (!is_float) {
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Kind::Unsigned;
        n.u = u;
        return true;
      }
      // The magnitude may reach 2^63. There 0 - u wraps to 2^63 again and the cast yields the
      // lowest int64, where negating a signed value would overflow. -0 is left out so that the
      // float path below keeps its sign.
      if (u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::Signed;
        n.i = static_cast<std::int64_t>(0 - u);
        return true;
      }
    }
  }
  // Integers that do not fit in 64 bits land here as well: 18446744073709551616 is read as a
  // float.
  n.kind = Number::Kind::Float;
  n.f = parse_double(text_.substr(start, pos_ - start));
  // 1e400 is grammatical but overflows to infinity, which format_float could not lay out.
  if (std::isinf(n.f)) return fail_here("number out of range");
  return true;
}

// Reads the unexpected value in order to describe it: 12 in place of a string gives "invalid type:
// integer `12`, expected a string". Arrays and objects are named without being read. If the value
// is itself malformed, its own syntax error is reported instead.
bool Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  const int c = peek();
  switch (c) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string s;
      if (!parse_string(s, true)) return false;
      found = "string " + debug_quoted(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        found = n.found();
        break;
      }
      return fail_peek("expected value");
  }
  return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::read_string(std::string& out) {
  if (failed_) return false;
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '"') return fail_invalid_type("a string");
  ++pos_;
  return parse_string(out, true);
}

bool Reader::read_optional_string(std::optional<std::string>& out) {
  if (failed_) return false;
  if (peek_ws() == 'n') {
    ++pos_;
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  // The string goes through a local so that a failed read leaves the caller's earlier value alone.
  std::string s;
  if (!read_string(s)) return false;
  out = std::move(s);
  return true;
}

bool Reader::read_bool(bool& out) {
  if (failed_) return false;
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == 't') {
    ++pos_;
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    ++pos_;
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return fail_invalid_type("a boolean");
}

bool Reader::read_optional_u8(std::optional<std::uint8_t>& out) {
  if (failed_) return false;
  const int c = peek_ws();
  if (c == 'n') {
    ++pos_;
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return fail_invalid_type("u8");
  Number n;
  if (!parse_number(n)) return false;
  // Wrong range and wrong type are worded apart: 300 and -1 are an "invalid value", while 1.0 is
  // an "invalid type" even though it is whole.
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u <= 255) {
        out = static_cast<std::uint8_t>(n.u);
        return true;
      }
      return fail_here("invalid value: " + n.found() + ", expected u8");
    case Number::Kind::Signed: return fail_here("invalid value: " + n.found() + ", expected u8");
    case Number::Kind::Float: break;
  }
  return fail_here("invalid type: " + n.found() + ", expected u8");
}

// Moves to the next element of an array whose "[" has been consumed. True with has_item set means
// pos_ is on the element's first byte; true without it means the "]" is next and still unread, so
// asking again gives the same answer. first must start true and stay with the same array, because
// it decides whether a comma is due.
bool Reader::begin_sequence_item(bool& first, bool& has_item) {
  int c = peek_ws();
  has_item = false;
  if (c == ']') return true;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c < 0) {
    return fail_peek("EOF while parsing a list");
  } else if (first) {
    first = false;
  } else {
    return fail_peek("expected `,` or `]`");
  }
  // Reached with "]" only after a comma, as a "]" without one returned above.
  if (c == ']') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  has_item = true;
  return true;
}

namespace {
// Nesting is bounded as serde_json bounds it, so hostile input cannot
// exhaust the stack.
constexpr const char* kTooDeep = "recursion limit exceeded";
}  // namespace

// Accepts a record in two forms: an array with the fields in the visitor's order, or an object
// with the fields by name. Both take one level from depth_left_ and give it back at the end,
// whether or not a field failed. The depth failure itself gives nothing back, as reading stops
// there.
bool Reader::read_record(RecordVisitor& rec) {
  if (failed_) return false;
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  const std::string description = "struct " + std::string(rec.name());
  if (c == '[') {
    if (--depth_left_ == 0) return fail_peek(kTooDeep);
    ++pos_;
    bool first = true;
    for (std::size_t i = 0; i < rec.count() && !failed_; ++i) {
      bool has_item = false;
      if (!begin_sequence_item(first, has_item)) break;
      // The array ended before field i. A Defaulted field is passed over, and the next turn meets
      // the same "]" again; otherwise the error gives the number of elements found, such as
      // "invalid length 1".
      if (!has_item) {
        if (rec.presence(i) == Presence::Defaulted) continue;
        fail_unpositioned("invalid length " + std::to_string(i) + ", expected " + description + " with " +
                          std::to_string(rec.count()) + " elements");
        break;
      }
      rec.read(*this, i);
    }
    ++depth_left_;
    // The end of the array is looked at even after a failure: it moves the
    // position that unpositioned failures report.
    const int e = peek_ws();
    if (e == ']') {
      ++pos_;
    } else if (e == ',') {
      // With the fields all read, what follows the comma tells the two errors apart: "]" means a
      // comma too many, anything else an element too many.
      ++pos_;
      fail_peek(peek_ws() == ']' ? "trailing comma" : "trailing characters");
    } else if (e < 0) {
      fail_peek("EOF while parsing a list");
    } else {
      fail_peek("trailing characters");
    }
    position_pending();
    return !failed_;
  }
  if (c == '{') {
    if (--depth_left_ == 0) return fail_peek(kTooDeep);
    ++pos_;
    std::vector<bool> seen(rec.count(), false);
    bool first = true;
    std::string key;
    while (!failed_) {
      int k = peek_ws();
      if (k == '}') break;
      if (k == ',' && !first) {
        ++pos_;
        k = peek_ws();
      } else if (k < 0) {
        fail_peek("EOF while parsing an object");
        break;
      } else if (first) {
        first = false;
      } else {
        fail_peek("expected `,` or `}`");
        break;
      }
      if (k != '"') {
        fail_peek(k == '}' ? "trailing comma" : k < 0 ? "EOF while parsing a value" : "key must be a string");
        break;
      }
      ++pos_;
      if (!parse_string(key, true)) break;
      // i ends at count() for a name the record does not know. Such a key may repeat, and its
      // value is skipped, so extra fields in the data do not stop the read.
      std::size_t i = 0;
      while (i < rec.count() && rec.key(i) != key) ++i;
      // Tested before the value is read, so a repeated key cannot overwrite the first value.
      if (i < rec.count() && seen[i]) {
        fail_unpositioned("duplicate field `" + key + "`");
        break;
      }
      const int colon = peek_ws();
      if (colon != ':') {
        fail_peek(colon < 0 ? "EOF while parsing an object" : "expected `:`");
        break;
      }
      ++pos_;
      if (i < rec.count()) {
        // Set whatever the value is, so a null counts as present and its meaning is left to the
        // visitor.
        seen[i] = true;
        rec.read(*this, i);
      } else {
        skip_value();
      }
    }
    // The first missing field in the visitor's order is the one reported. The closing brace is
    // still unread here, which is why the failure is left without a position.
    if (!failed_) {
      for (std::size_t i = 0; i < rec.count(); ++i) {
        if (!seen[i] && rec.presence(i) == Presence::Required) {
          fail_unpositioned("missing field `" + std::string(rec.key(i)) + "`");
          break;
        }
      }
    }
    ++depth_left_;
    // Without an earlier failure the loop stops only on "}", so the else branch below runs just
    // after one.
    const int e = peek_ws();
    if (e == '}') {
      ++pos_;
    } else {
      fail_peek(e == ',' ? "trailing comma" : e < 0 ? "EOF while parsing an object" : "trailing characters");
    }
    position_pending();
    return !failed_;
  }
  return fail_invalid_type(description);
}

// Reads an array of records through one visitor, used again for each element. push runs once an
// element has been read whole, and has to take its data over before the next read.
bool Reader::read_sequence_of(RecordVisitor& element, const std::function<void()>& push) {
  if (failed_) return false;
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '[') return fail_invalid_type("a sequence");
  if (--depth_left_ == 0) return fail_peek(kTooDeep);
  ++pos_;
  bool first = true;
  while (!failed_) {
    bool has_item = false;
    if (!begin_sequence_item(first, has_item) || !has_item) break;
    if (read_record(element)) push();
  }
  ++depth_left_;
  if (failed_) return false;
  peek_ws();
  ++pos_;  // the ']' that ended the loop
  return true;
}

// Passes over one value of whatever shape while checking its syntax. Open brackets are kept in a
// vector, so nesting uses neither the call stack nor depth_left_. In [1,{"a":2}] the "[" is
// pushed, 1 is read and the comma starts a new turn; the "{" is pushed, its key and colon are
// taken, 2 is read, and the two closings empty the vector.
bool Reader::skip_value() {
  if (failed_) return false;
  std::vector<char> enclosing;
  for (;;) {
    const int c = peek_ws();
    bool opened = false;
    switch (c) {
      case -1: return fail_peek("EOF while parsing a value");
      case 'n':
        ++pos_;
        parse_ident("ull");
        break;
      case 't':
        ++pos_;
        parse_ident("rue");
        break;
      case 'f':
        ++pos_;
        parse_ident("alse");
        break;
      case '"':
        ++pos_;
        skip_string();
        break;
      case '[':
      case '{':
        enclosing.push_back(static_cast<char>(c));
        ++pos_;
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          Number n;
          parse_number(n);
          break;
        }
        return fail_peek("expected value");
    }
    if (failed_) return false;
    // Close what ends here; stop when the outermost value is complete.
    bool accept_comma = !opened;
    // accept_comma is false right after an opening bracket, so "[]" closes, but the comma of "[,"
    // is left for the next turn, which finds no value there.
    for (;;) {
      if (enclosing.empty()) return true;
      const int e = peek_ws();
      const char top = enclosing.back();
      if (e == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((e == ']' && top == '[') || (e == '}' && top == '{')) {
        ++pos_;
        enclosing.pop_back();
        accept_comma = true;
        continue;
      }
      if (e < 0) return fail_peek(top == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) return fail_peek(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // An object needs a key and a colon before its next value, after "{" and after a comma alike;
    // a "}" that follows a comma fails here.
    if (enclosing.back() == '{') {
      const int k = peek_ws();
      if (k != '"') return fail_peek(k < 0 ? "EOF while parsing an object" : "key must be a string");
      ++pos_;
      if (!skip_string()) return false;
      const int colon = peek_ws();
      if (colon != ':') return fail_peek(colon < 0 ? "EOF while parsing an object" : "expected `:`");
      ++pos_;
    }
  }
}

// Only whitespace may remain: in "1 2" the first value reads well and the 2 fails here.
bool Reader::finish() {
  if (failed_) return false;
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

bool is_single_value(std::string_view text) {
  Reader r(text);
  // skip_value stops at the end of the first value, so finish has to follow it to refuse a second
  // one.
  return r.skip_value() && r.finish();
}

}  // namespace qmr::json
