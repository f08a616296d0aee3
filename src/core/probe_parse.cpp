/*
 * Turns the output of the system tools into values without running anything itself. tool_output
 * cleans the raw bytes, and the two parsers take that text and fall back to defaults instead of
 * reporting errors.
 */
#include <nlohmann/json.hpp>

#include <string_view>

#include "api/json_reader.hpp"
#include "core/probes.hpp"
#include "core/text.hpp"

namespace qmr {

std::optional<std::string> tool_output(std::string_view stdout_bytes) {
  if (!is_valid_utf8(stdout_bytes)) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(stdout_bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

PowerInfo parse_pmset(const std::optional<std::string>& out) {
  // No output at all reads as on mains without a battery, whereas output that lacks 'AC Power'
  // reads as off mains.
  if (!out) return PowerInfo{std::nullopt, true};
  PowerInfo p;
  const std::string_view text = *out;
  p.on_mains = text.find("'AC Power'") != std::string_view::npos;

  // Only the first line that names the internal battery is examined.
  std::string_view line;
  bool found = false;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    std::string_view l = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.find("InternalBattery") != std::string_view::npos) {
      line = l;
      found = true;
      break;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!found) return p;

  // The charge is the run of digits just before the first '%': in "InternalBattery-0 (id=1) 87%;
  // charging" the head ends in "87". Without a '%' the head is the whole line, so only digits at
  // its very end count.
  std::string_view head = line.substr(0, line.find('%'));
  size_t digits_start = head.size();
  while (digits_start > 0 && head[digits_start - 1] >= '0' && head[digits_start - 1] <= '9') --digits_start;
  std::string_view digits = head.substr(digits_start);
  if (digits.empty()) return p;

  unsigned value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `value` cannot overflow and the cast below loses nothing: 255 is
    // kept, 256 leaves the battery unset.
    if (value > 255) return p;  // leading zeros never push a value over
  }
  p.battery = static_cast<std::uint8_t>(value);
  return p;
}

std::string parse_model(const std::optional<std::string>& out) {
  if (!out) return "Mac";
  // One whole JSON value: nlohmann's parser alone stops at a NUL byte and
  // skips a byte-order mark.
  if (!json::is_single_value(*out)) return "Mac";
  // With exceptions off, malformed text comes back as a discarded value.
  auto doc = nlohmann::json::parse(*out, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return "Mac";
  auto hw = doc.find("SPHardwareDataType");
  if (hw == doc.end() || !hw->is_array() || hw->empty()) return "Mac";
  const auto& first = (*hw)[0];
  if (!first.is_object()) return "Mac";
  auto name = first.find("machine_name");
  if (name == first.end() || !name->is_string()) return "Mac";
  return name->get<std::string>();
}

}  // namespace qmr
