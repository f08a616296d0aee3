// The WebSocket channel to the server: hello, status reports, keep-alive
// pings, remote lock commands with their acknowledgement, change notices,
// and reconnection with a doubling back-off.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/core.hpp"
#include "platform/net/websocket.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace qmr::realtime {

struct RealtimeTimings {
  std::chrono::steady_clock::duration token_wait = std::chrono::seconds(2);
  std::chrono::steady_clock::duration backoff_first = std::chrono::seconds(1);
  std::chrono::steady_clock::duration backoff_max = std::chrono::seconds(30);
  std::chrono::steady_clock::duration status_period = std::chrono::seconds(5);
  // A ping followed by two periods without any frame in return ends the session.
  std::chrono::steady_clock::duration ping_period = std::chrono::seconds(25);
  // An unchanged status is sent again once the last one is older than this.
  std::chrono::steady_clock::duration status_max_age = std::chrono::seconds(60);
};

// A session's mailbox holds at most this many received items, or this many
// bytes of them; its one reader waits while it is full.
inline constexpr std::size_t kMailboxItems = 64;
inline constexpr std::size_t kMailboxBytes = 1024 * 1024;

// "ws(s)://host[:port]/v1/ws?token=…", or none when the base cannot take a path.
std::optional<std::string> realtime_url(std::string_view api_base, std::string_view token);

// Writes the value as one compact text message.
rt::Task<Result<void>> send_json(net::WebSocket& sender, nlohmann::json value);

// Handles one received text; fails only when a "lock.ack" could not be sent.
rt::Task<Result<void>> handle_text(Core& core, net::WebSocket& sender, std::string_view text);

// One session on a connection whose handshake succeeded. Success: the server
// closed or the stream ended; a failure carries the client's text.
rt::Task<Result<void>> run_session(Core& core, net::WebSocket& ws, RealtimeTimings timings = {});

// The background task; never returns.
rt::Task<void> realtime_loop(std::shared_ptr<Core> core, std::shared_ptr<net::WebSocketConnector> connector,
                             RealtimeTimings timings = {});

}  // namespace qmr::realtime
