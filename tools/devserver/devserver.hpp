// The development server: a stand-in for the agent's server on loopback,
// over http or https, with its operator interface under /dev/. It runs on a
// thread of its own, so tests can drive it from anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devserver/model.hpp"
#include "support/result.hpp"

namespace qmr::devserver {

struct Options {
  std::string host = "127.0.0.1";  // loopback only
  std::uint16_t port = 0;          // 0: any free port
  std::string cert_file;           // with key_file: https and wss
  std::string key_file;
  std::function<void(const std::string&)> log;  // one line per request
};

class DevServer {
 public:
  explicit DevServer(Options options = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  Result<void> start();
  void stop();
  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://…"

  Model& model() { return *model_; }

  // Operator actions; messages reach the computer's open WebSocket sessions.
  Result<std::string> pair_phone(std::string code, const std::string& name, const std::string& platform,
                                 const std::string& mode);
  Result<void> set_phone_mode(const std::string& phone_id, const std::string& mode);
  Result<void> remove_phone(const std::string& phone_id);
  std::string add_computer(const std::string& name, const std::string& platform = "macos",
                           const std::string& kind = "laptop", const std::string& state = "unlocked",
                           std::optional<int> battery = std::nullopt, bool on_mains = true);
  // Each returns how many sessions it reached.
  size_t push_notice(const std::string& type);
  size_t send_lock(const std::optional<std::string>& source, const std::optional<std::string>& command_id);
  size_t send_text(const std::string& text);  // any text, for tests
  size_t send_binary(const std::string& data);
  size_t send_ping(const std::string& payload);
  size_t close_sessions();  // a close message
  size_t drop_sessions();   // the connection breaks without a close message
  // The connection stays open but the session answers nothing more: a deaf
  // one still reads (pings go unanswered), a stalled one no longer reads.
  size_t deafen_sessions();
  size_t stall_sessions();

  // Counters for tests.
  size_t connections_accepted() const;
  size_t open_sessions() const;
  // Waits until `done` holds, re-checking whenever the server's state moves.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Makes every wait_until look at its condition again.
  void wake_waiters();

 private:
  struct Impl;
  std::unique_ptr<Model> model_;
  std::unique_ptr<Impl> impl_;
  Options options_;
};

}  // namespace qmr::devserver
