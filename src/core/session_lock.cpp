#include "core/session_lock.hpp"

#include <string>

#include "support/log.hpp"

namespace qmr {

namespace {

// Takes the repeat guard: true when the call may proceed (and the attempt is
// recorded), false when it falls within 20 s of the last recorded attempt.
bool take_repeat_guard(Core& core) {
  constexpr auto kRepeatGuard = std::chrono::seconds(20);
  auto last = core.last_lock_at.lock();
  const Instant now = core.clock->now();
  if (*last) {
    // A clock reading earlier than the record counts as no time elapsed.
    const Duration elapsed = now < **last ? Duration::zero() : now - **last;
    if (elapsed < kRepeatGuard) return false;
  }
  *last = now;
  return true;
}

}  // namespace

Result<void> lock_session(Core& core, std::string_view reason, bool guarded) {
  if (guarded && !take_repeat_guard(core)) {
    log_line(std::string("[lock] ignoré (déjà fait) : ").append(reason));
    return success();
  }

  const std::int32_t code = core.session ? core.session->lock_now() : -1;
  if (code != 0) return fail("SACLockScreenImmediate a renvoyé " + std::to_string(code));

  log_line(std::string("[lock] session verrouillée : ").append(reason));
  write_state(core, [](AppState& s) { s.session_locked = true; });
  return success();
}

}  // namespace qmr
