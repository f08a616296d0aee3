// The development server's data and rules, without any networking: the
// computers, phones and pairing codes of one simulated user, in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace qmr::devserver {

// A text message for the WebSocket sessions of one computer ("" = all).
struct Push {
  std::string computer_id;
  std::string text;
};

struct HttpIn {
  std::string method;
  std::string target;  // path and query as received
  std::string authorization;
  std::string body;
};

struct HttpOut {
  std::uint16_t status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool stall = false;     // never answer
  bool cut_body = false;  // announce more body than is sent, then close
  std::vector<Push> pushes;
  // Ends every open WebSocket session: with a close message, or by breaking
  // the connection without one.
  enum class SessionEnd { None, Close, Drop } end_sessions = SessionEnd::None;
  bool reset = false;       // read the request, then reset the connection without answering
  std::uint64_t rate = 0;   // body bytes per second (0: as fast as the connection goes)
  // Every open WebSocket session falls silent and keeps its connection open:
  // Deaf still reads the connection but answers nothing (not even pings),
  // Stall no longer reads it. Sessions opened later are not affected.
  enum class SessionSilence { None, Deaf, Stall } silence_sessions = SessionSilence::None;
};

// A scripted answer that replaces the next matching API call (tests).
struct Reply {
  std::uint16_t status = 200;
  std::string body;
  bool stall = false;
  bool cut_body = false;
  bool reset = false;
};

class Model {
 public:
  Model();

  HttpOut handle(const HttpIn& in);

  // The WebSocket handshake of "/v1/ws?token=…": the computer's id, or the
  // HTTP status that refuses it.
  std::variant<std::string, std::uint16_t> admit_websocket(std::string_view target);
  void websocket_opened(const std::string& computer_id);
  void websocket_text(const std::string& computer_id, const std::string& text);
  void websocket_closed(const std::string& computer_id, const std::string& why);

  // Operator actions.
  Result<std::string> pair_phone(std::string code, const std::string& name, const std::string& platform,
                                 const std::string& mode, std::vector<Push>& pushes);
  Result<void> set_phone_mode(const std::string& phone_id, const std::string& mode, std::vector<Push>& pushes);
  Result<void> remove_phone(const std::string& phone_id, std::vector<Push>& pushes);
  std::string add_computer(const std::string& name, const std::string& platform, const std::string& kind,
                           const std::string& state, std::optional<int> battery, bool on_mains);
  static std::string notice(std::string_view type);
  static std::string lock_message(const std::optional<std::string>& source,
                                  const std::optional<std::string>& command_id);
  void refuse_next(int count);
  void script(std::string method, std::string path, Reply reply);
  // A file answered to every GET of `path`, such as a release description
  // or an update artifact; `rate`: its body's bytes per second (0: no limit).
  void publish(std::string path, std::string body, std::string content_type = "application/octet-stream",
               std::uint64_t rate = 0);
  void refuse_websocket_next(std::uint16_t status, int count);

  // What the agent did, as JSON: computers, phones, codes, requests, messages.
  std::string report() const;
  std::vector<std::string> requests() const;
  std::vector<std::string> websocket_messages() const;
  std::optional<std::string> latest_code() const;
  std::vector<std::string> registered_tokens() const;

 private:
  struct Computer {
    std::string id, token, name, platform, kind;
    std::optional<std::string> os_version;
    std::string state = "unlocked";
    std::optional<int> battery;
    bool on_mains = true;
    std::optional<std::string> last_seen_at;
    bool agent = false;  // registered through the API (not added by the operator)
  };
  struct Phone {
    std::string id, computer_id, name, platform, mode, paired_at;
  };
  struct Code {
    std::string code, computer_id, expires_at;
  };

  HttpOut route(const HttpIn& in, const std::string& path);
  HttpOut operator_route(const HttpIn& in, const std::string& path);
  const Computer* authenticate(const std::string& authorization) const;
  std::string computer_json(const Computer& c) const;
  std::string phone_json(const Phone& p) const;
  Result<std::string> pair_locked(std::string code, const std::string& name, const std::string& platform,
                                  const std::string& mode, std::vector<Push>& pushes);
  Result<void> mode_locked(const std::string& phone_id, const std::string& mode, std::vector<Push>& pushes);
  Result<void> remove_locked(const std::string& phone_id, std::vector<Push>& pushes);
  std::string add_locked(const std::string& name, const std::string& platform, const std::string& kind,
                         const std::string& state, std::optional<int> battery, bool on_mains);
  std::string report_locked() const;
  void note(std::deque<std::string>& list, std::string line);

  mutable std::mutex mutex_;
  std::vector<Computer> computers_;
  std::vector<Phone> phones_;
  std::vector<Code> codes_;
  std::map<std::string, std::deque<Reply>> scripted_;
  struct Published {
    std::string body, content_type;
    std::uint64_t rate = 0;
  };
  std::map<std::string, Published> published_;  // by path
  int refuse_ = 0;
  std::deque<std::pair<std::uint16_t, int>> ws_refusals_;
  std::deque<std::string> requests_;
  std::deque<std::string> messages_;
};

// Helpers shared with the tests.
std::string random_hex(size_t bytes);
std::string now_rfc3339(long long offset_seconds = 0);

}  // namespace qmr::devserver
