// The WebSocket channel's messages: what a received text asks for, and the
// texts the agent sends. Free of Asio, so that the fuzzers can reach it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qmr::realtime {

struct Incoming {
  enum class Kind { Unreadable, Wake, Lock, Unknown };
  Kind kind = Kind::Unreadable;
  std::string source;                     // Lock: "phone" unless the message names one
  std::optional<std::string> command_id;  // Lock: acknowledged when present
  std::string type_shown;                 // Unknown: Some("…") or None
};

// Reads one received text message.
Incoming interpret_text(std::string_view text);

// The lock reason for a remote lock: "à distance (<source>)".
std::string remote_lock_reason(std::string_view source);

// Our lock state and power as reported to the server.
struct StatusReport {
  bool locked = false;
  std::optional<std::uint8_t> battery;
  bool on_mains = false;
  bool operator==(const StatusReport&) const = default;
};

// What was last reported, and when its send completed.
struct LastSent {
  StatusReport status;
  std::chrono::steady_clock::time_point at;
};

// The status rule: send the first report, a changed one, or an unchanged one
// whose last send is strictly older than `max_age`.
bool status_due(const std::optional<LastSent>& last, const StatusReport& now,
                std::chrono::steady_clock::time_point t, std::chrono::steady_clock::duration max_age);

// The wait after `current`: twice as long, at most `max`.
std::chrono::steady_clock::duration next_backoff(std::chrono::steady_clock::duration current,
                                                 std::chrono::steady_clock::duration max);

nlohmann::json hello_message();
nlohmann::json status_message(const StatusReport& s);
nlohmann::json lock_ack_message(const std::string& command_id);

// Compact, keys in ascending byte order, UTF-8 left as it is.
std::string compact_text(const nlohmann::json& value);

}  // namespace qmr::realtime
