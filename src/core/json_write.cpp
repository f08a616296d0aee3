/*
 * Appends JSON strings, keys and nullable strings to a caller's buffer, with write_string doing
 * the quoting and escaping for the others.
 */
#include "core/json_write.hpp"

namespace qmr::json {

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Unsigned, because a negative char from a UTF-8 byte would pass the c < 0x20 test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    write_string(out, *s);
  } else {
    out.append("null");
  }
}

void write_key(std::string& out, std::string_view key) {
  write_string(out, key);
  out.push_back(':');
}

}  // namespace qmr::json
