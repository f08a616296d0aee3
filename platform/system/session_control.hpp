// Locking the desktop session and asking whether it is locked, over D-Bus.
//
// Lock: the desktop's own locker when one owns org.gnome.ScreenSaver or
// org.freedesktop.ScreenSaver on the session bus (its Lock); otherwise, or
// when that call fails, logind's LockSession for our session on the system
// bus. logind only signals the session's locker: with none running it reports
// success although nothing locks.
//
// Our session: $XDG_SESSION_ID, else the session of our process
// (GetSessionByPID), else the user's display session (an agent started at
// login may run outside the session's scope).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/session_control.hpp"
#include "support/clock.hpp"

namespace qmr::sys {

// Codes of DesktopSessionControl::lock_now(); 0 means the lock was requested.
inline constexpr std::int32_t kLockRequested = 0;
// No screen saver took the request and the system bus cannot be reached.
inline constexpr std::int32_t kLockNoSystemBus = 1;
// The system bus answers but logind (org.freedesktop.login1) is not on it.
inline constexpr std::int32_t kLockNoLogind = 2;
// logind knows no session of ours (no XDG_SESSION_ID, no session for our
// process, no display session for our user).
inline constexpr std::int32_t kLockNoSession = 3;
// logind refused LockSession or did not answer in time.
inline constexpr std::int32_t kLockRefused = 4;

struct SessionTimeouts {
  // Every D-Bus call; a wedged bus must not hang the caller (the main thread
  // among them).
  std::chrono::milliseconds call = std::chrono::seconds(3);
  // A bus that could not be reached is dialled again for the monitor's
  // question only after this wait, doubled at each failure up to `redial_max`
  // (a machine without a system bus stays without one); a lock dials at once.
  std::chrono::milliseconds redial_first = std::chrono::seconds(10);
  std::chrono::milliseconds redial_max = std::chrono::minutes(5);
  std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
};

class DesktopSessionControl final : public SessionControl {
 public:
  explicit DesktopSessionControl(SessionTimeouts timeouts = {});
  ~DesktopSessionControl() override;
  DesktopSessionControl(const DesktopSessionControl&) = delete;
  DesktopSessionControl& operator=(const DesktopSessionControl&) = delete;

  // Blocks for the D-Bus calls. Callable from any thread.
  std::int32_t lock_now() override;
  // True when logind's LockedHint of our session is true; else the screen
  // saver's GetActive; else logind's false; none when nobody answered.
  std::optional<bool> screen_is_locked() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmr::sys
