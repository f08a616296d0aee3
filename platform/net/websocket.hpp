// A WebSocket client (ws and wss, same TLS checks as the HTTP client).
// Reads are never cancelled: one reader drives receive() in a loop and the
// connection's owner feeds its items to whoever needs them. No input makes
// it throw: what the libraries refuse becomes a failure with a text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "support/result.hpp"
#include "support/runtime.hpp"

namespace qmr::net {

struct WsItem {
  enum class Kind { Text, Binary, Ping, Pong, Close, Error, End };
  Kind kind = Kind::End;
  std::string data;  // the message, the ping/pong payload, the close reason or the error text
};

struct WsConnectError {
  // The HTTP status of the server's answer when it refused to switch
  // protocols (401 is told apart this way); none for transport failures.
  std::optional<std::uint16_t> http_status;
  std::string text;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next item. The server's pings are answered by the client itself and
  // still reported as Ping (with pongs, just before the message that follows
  // them). After Close or Error the connection is done and receive() gives End.
  // Keep the socket alive until a pending receive() has returned: dropping
  // it closes the connection, which ends that receive() with Error.
  virtual rt::Task<WsItem> receive() = 0;
  // May be called while a receive() is pending, from any thread of the
  // runtime; concurrent sends go out one after the other.
  virtual rt::Task<Result<void>> send_text(std::string text) = 0;
  virtual rt::Task<Result<void>> send_ping(std::string payload) = 0;
  virtual rt::Task<void> close() = 0;
  // From now on, a ping after which nothing at all (a message, a pong or any
  // other frame) is received for `limit` ends the connection: the pending
  // receive() gives an Error and sends fail, both with a text that says so.
  // A client without this watch (a test double) may ignore it.
  virtual void end_when_silent(std::chrono::steady_clock::duration limit) { (void)limit; }
};

class WebSocketConnector {
 public:
  virtual ~WebSocketConnector() = default;
  // Connects and performs the opening handshake. On success the returned
  // socket's executor is the caller's executor.
  virtual rt::Task<std::variant<std::unique_ptr<WebSocket>, WsConnectError>> connect(std::string url) = 0;
};

std::shared_ptr<WebSocketConnector> make_websocket_connector();

}  // namespace qmr::net
