#include "platform/shell/bridge_message.hpp"

#include <utility>

namespace qmr::shell {

using Json = nlohmann::json;

namespace {

// bridge.js, embedded at build time (its hash is the pages' global script hash).
constexpr std::string_view kScript =
#include "bridge_script.inc"
    ;

std::string js_string(std::string_view text) {
  // JSON string literals are JavaScript string literals (U+2028/9 included
  // since ES2019); invalid UTF-8 is replaced rather than passed through.
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

bool is_own_page(std::string_view uri) {
  std::string prefix(kOrigin);
  prefix += '/';
  return uri.substr(0, prefix.size()) == prefix;
}

std::string_view bridge_script() { return kScript; }

std::optional<BridgeMessage> parse_bridge_message(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto id = j.find("id");
  auto cmd = j.find("cmd");
  if (id == j.end() || !id->is_number_unsigned() || cmd == j.end() || !cmd->is_string()) return std::nullopt;
  BridgeMessage m;
  m.id = id->get<std::uint64_t>();
  m.cmd = cmd->get<std::string>();
  if (auto args = j.find("args"); args != j.end() && !args->is_null()) m.args = std::move(*args);
  return m;
}

std::string settle_script(std::uint64_t id, bool ok, std::string_view json) {
  return "window.__QMR_NATIVE__.settle(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," +
         js_string(json) + ");";
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  return "window.__QMR_NATIVE__.emit(" + js_string(event) + "," + js_string(payload_json) + ");";
}

}  // namespace qmr::shell
