// What the fuzzers of the agent's handlers share: a Core with fakes in its
// slots, the log captured, and a scratch directory. No GoogleTest here.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

namespace qmr::fuzz {

class CountingApp final : public AppHandle {
 public:
  Result<void> emit(std::string_view, const std::string&) override {
    ++emits;
    return success();
  }
  std::atomic<int> emits{0};
};

// Locks with the given code: 0 is success.
class ScriptedSession final : public SessionControl {
 public:
  explicit ScriptedSession(std::int32_t code) : code_(code) {}
  std::int32_t lock_now() override {
    ++lock_calls;
    return code_;
  }
  std::optional<bool> screen_is_locked() override { return std::nullopt; }
  std::atomic<int> lock_calls{0};

 private:
  std::int32_t code_;
};

// Collects the log lines (as the log escapes them) while alive.
class LogLines {
 public:
  LogLines() {
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { set_log_sink({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The log's own rendering of a line: a line feed or a control character
// must not reach standard error raw.
inline std::string as_logged(std::string_view line) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (char ch : line) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

// A directory of this process on a memory file system when there is one:
// the state file is written (and flushed) at every change.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                       : std::filesystem::temp_directory_path();
    std::string t = (base / "qmr-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    return std::filesystem::path(t);
  }();
  return dir;
}

struct CoreWithFakes {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<ScriptedSession> session;
  std::shared_ptr<Core> core;

  CoreWithFakes(std::shared_ptr<AppHandle> handle, std::int32_t lock_code, AppState first = {}, Stored stored = {})
      : app(std::move(handle)), session(std::make_shared<ScriptedSession>(lock_code)) {
    CoreConfig c;
    c.app = app;
    c.api_base = "http://127.0.0.1:9/";
    c.store_path = scratch_dir() / "state.json";
    c.clock = std::make_shared<ManualClock>();
    c.session = session;
    c.first_state = std::move(first);
    c.stored = std::move(stored);
    core = std::make_shared<Core>(std::move(c));
  }
};

}  // namespace qmr::fuzz
