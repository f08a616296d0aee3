// Core: the one object in which every part of the agent meets the others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/guarded.hpp"
#include "core/session_control.hpp"
#include "core/stored.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/wake_signal.hpp"

namespace qmr {

namespace net {
class HttpClient;
}

// What the agent needs of the application shell to reach the page.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers `payload` (JSON text) to every listener of `event` in the page
  // and to native listeners. Callable from any thread.
  virtual Result<void> emit(std::string_view event, const std::string& payload) = 0;
  // True when the shell sends a page no payload the page already has: an
  // emit of the same state as the last one then need not even be written.
  virtual bool drops_repeats() const { return false; }
};

// Puts the copies of the snapshot out in the order in which they were taken.
// Writers on different threads release the snapshot's lock before they emit,
// so their copies can reach the emit in the other order; a copy older than one
// already put out is dropped, so the last copy out is always the newest state.
class StateEmits {
 public:
  // The number of the copy being taken; called with the lock of Core.state
  // held, which orders the numbers like the changes.
  std::uint64_t take() { return ++taken_; }
  // emit_state of copy `number`, unless a later copy went out before it, or,
  // for a shell that drops repeats, the copy equals the last one out.
  Result<void> emit(AppHandle& app, std::uint64_t number, AppState copy);

 private:
  std::uint64_t taken_ = 0;  // guarded by the lock of Core.state
  std::mutex mutex_;         // held across the emit: copies go out one at a time
  std::uint64_t emitted_ = 0;
  std::optional<AppState> last_;  // the last copy out, when the shell drops repeats
};

struct CoreConfig {
  std::shared_ptr<AppHandle> app;
  std::string api_base;  // normalised absolute URL
  std::shared_ptr<net::HttpClient> http;
  std::filesystem::path store_path;
  std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
  std::shared_ptr<SessionControl> session;
  AppState first_state;
  Stored stored;
};

struct Core {
  explicit Core(CoreConfig c);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::shared_ptr<AppHandle> app;
  const std::string api_base;
  const std::shared_ptr<net::HttpClient> http;
  const std::filesystem::path store_path;
  const std::shared_ptr<const Clock> clock;
  const std::shared_ptr<SessionControl> session;

  Guarded<AppState> state;
  Guarded<Stored> stored;
  Guarded<std::optional<Instant>> last_lock_at;
  Guarded<std::optional<Instant>> pairing_fetched_at;

  WakeSignal sync_now;
  WakeSignal alert_mode_on;

  StateEmits emits;
};

// A full, independent copy of the snapshot.
AppState snapshot(Core& core);

// Sends "app-state" with the JSON of `copy` through the shell.
Result<void> emit_state(AppHandle& app, AppState copy);

// The writer rule: change the snapshot under its lock, copy it, release the
// lock, emit the copy (in the order of the changes) and drop the emit's result.
void write_state(Core& core, const std::function<void(AppState&)>& change);

// True as soon as one paired phone has a proximity mode other than "off".
bool any_phone_alert(Core& core);

// A copy of the stored token, or none.
std::optional<std::string> stored_token(Core& core);

}  // namespace qmr
