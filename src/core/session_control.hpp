// What the agent needs of the desktop's session.
#pragma once

#include <cstdint>
#include <optional>

namespace qmr {

// The session facilities of the desktop: lock it at once, and tell whether it
// is locked.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // 0 when the lock was requested, a non-zero code otherwise. Blocks.
  virtual std::int32_t lock_now() = 0;
  // Whether the session is locked; none when the system gave no answer.
  virtual std::optional<bool> screen_is_locked() = 0;
};

}  // namespace qmr
