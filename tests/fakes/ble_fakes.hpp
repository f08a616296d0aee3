// Helpers for the Bluetooth tests: a Core on the real monotonic clock, a
// session lock that takes its time, and a wait for a condition.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fakes/test_support.hpp"

namespace qmr::test {

// A lock_now that blocks for `delay`, as a slow system lock would.
class SlowSessionControl : public SessionControl {
 public:
  explicit SlowSessionControl(std::chrono::milliseconds delay) : delay_(delay) {}
  std::int32_t lock_now() override {
    std::this_thread::sleep_for(delay_);
    ++lock_calls;
    returned_at = std::chrono::steady_clock::now().time_since_epoch().count();
    return 0;
  }
  std::optional<bool> screen_is_locked() override { return std::nullopt; }
  std::atomic<int> lock_calls{0};
  std::atomic<std::chrono::steady_clock::rep> returned_at{0};

 private:
  std::chrono::milliseconds delay_;
};

struct SteadyCoreFixture {
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  TempDir dir;
  std::shared_ptr<Core> core;

  SteadyCoreFixture(AppState first, std::shared_ptr<SessionControl> session) {
    CoreConfig c;
    c.app = app;
    c.api_base = "http://127.0.0.1:9/";
    c.store_path = dir.path() / "state.json";
    c.clock = std::make_shared<SteadyClock>();
    c.session = std::move(session);
    c.first_state = std::move(first);
    core = std::make_shared<Core>(std::move(c));
  }
};

// Polls `pred` every millisecond for up to `limit`.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace qmr::test
