// What travels between the page and the shell, as text: the page's messages,
// and the scripts that answer calls and deliver events. No GTK, no Asio.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qmr::shell {

// Our pages live under this scheme and host; nothing else gets the bridge.
inline constexpr std::string_view kScheme = "qmr";
inline constexpr std::string_view kOrigin = "qmr://localhost";
inline constexpr std::string_view kMessageHandler = "qmr";

// True for a URI of our own pages ("qmr://localhost/…").
bool is_own_page(std::string_view uri);

// The script that defines window.__QMR__ before the page's own scripts run.
std::string_view bridge_script();

struct BridgeMessage {
  std::uint64_t id = 0;
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
};

// Parses what the page posted: {"id": n, "cmd": "…", "args": {…}}. None for
// anything else.
std::optional<BridgeMessage> parse_bridge_message(std::string_view text);

// JavaScript that settles call `id` in the page, and that delivers an event.
// Values travel as JSON string literals and are parsed in the page, so no
// text from anywhere becomes code.
std::string settle_script(std::uint64_t id, bool ok, std::string_view json);
std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace qmr::shell
