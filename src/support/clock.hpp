// The monotonic clock behind every duration the agent measures (repeat
// guard, pairing-code age, status rule, countdowns). Injected so that tests
// can move time by hand.
#pragma once

#include <atomic>
#include <chrono>

namespace qmr {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1)) : now_(start.time_since_epoch().count()) {}
  Instant now() const override { return Instant{Duration{now_.load()}}; }
  void set(Instant t) { now_.store(t.time_since_epoch().count()); }
  void advance(Duration d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<Duration::rep> now_;
};

}  // namespace qmr
