// Hand-written JSON for records whose byte form is fixed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmr::json {

// Appends `s` as a JSON string with the minimal escaping: \" \\ \b \t \n \f
// \r, \u00XX (lower-case hex) for the other control characters, every other
// byte as it is.
void write_string(std::string& out, std::string_view s);
void write_optional_string(std::string& out, const std::optional<std::string>& s);
inline void write_bool(std::string& out, bool b) { out.append(b ? "true" : "false"); }
// Appends `"key":`.
void write_key(std::string& out, std::string_view key);

}  // namespace qmr::json
