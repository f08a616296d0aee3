/*
 * Checks lock_session: when it reaches the system call, what it logs and what it leaves in the
 * state. The fixture's clock, session and shell are fakes, so a test sets the time by hand, counts
 * the lock calls and reads the emits without waiting. The rule under test is the repeat guard: a
 * guarded call less than 20 s after the last recorded one is skipped, yet still reports success.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/session_lock.hpp"
#include "fakes/test_support.hpp"

namespace qmr {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Call {
  milliseconds at;  // from the start of the scenario
  bool guarded;
  // False means that the guard skips the call, which also decides the log line expected.
  bool expect_system_call;
};

struct Scenario {
  const char* name;
  std::vector<Call> calls;
};

TEST(LockSession, RepeatGuardScenarios) {
  // In the second scenario the call at 20 s proceeds and becomes the new record, so 39.999 s is
  // 19.999 s later and is skipped. In the third, the skipped call at 15 s leaves the record at 0;
  // had it counted, 25 s would be just 10 s later and skipped too.
  const Scenario scenarios[] = {
      {"first guarded call proceeds", {{0ms, true, true}}},
      {"19.999 s skipped, 20 s proceeds",
       {{0ms, true, true}, {19999ms, true, false}, {20000ms, true, true}, {39999ms, true, false}}},
      {"a skipped call records nothing", {{0ms, true, true}, {15000ms, true, false}, {25000ms, true, true}}},
      {"unguarded calls ignore the guard and record nothing",
       {{0ms, true, true}, {1000ms, false, true}, {2000ms, false, true}, {20000ms, true, true}}},
      {"a guarded call after an unguarded one proceeds", {{0ms, false, true}, {1000ms, true, true}}},
  };
  for (const auto& sc : scenarios) {
    test::CoreFixture f;
    const Instant start = f.clock->now();
    int expected_calls = 0;
    for (const auto& c : sc.calls) {
      // Times count from the start, not from the previous call.
      f.clock->set(start + c.at);
      // A fresh capture for each call, so the one line found below belongs to this call.
      test::LogCapture log;
      auto r = lock_session(*f.core, kReasonPhoneBluetooth, c.guarded);
      EXPECT_TRUE(r.ok()) << sc.name;
      if (c.expect_system_call) ++expected_calls;
      EXPECT_EQ(f.session->lock_calls, expected_calls) << sc.name << " at " << c.at.count();
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0], c.expect_system_call
                                    ? "[lock] session verrouillée : demande du téléphone (Bluetooth)"
                                    : "[lock] ignoré (déjà fait) : demande du téléphone (Bluetooth)")
          << sc.name;
    }
  }
}

TEST(LockSession, ClockReadingEarlierThanTheRecordIsSkipped) {
  test::CoreFixture f;
  const Instant start = f.clock->now();
  ASSERT_TRUE(lock_session(*f.core, kReasonOutOfRange, true).ok());
  // The time elapsed is now -5 s, which counts as within the guard.
  f.clock->set(start - 5s);
  ASSERT_TRUE(lock_session(*f.core, kReasonOutOfRange, true).ok());
  EXPECT_EQ(f.session->lock_calls, 1);
}

TEST(LockSession, SuccessSetsLockedAndEmitsEvenWhenAlreadyLocked) {
  AppState first;
  first.session_locked = true;
  test::CoreFixture f(first);
  ASSERT_TRUE(lock_session(*f.core, kReasonAppButton, false).ok());
  ASSERT_EQ(f.app->count(), 1u);
  EXPECT_NE(f.app->payloads()[0].find("\"sessionLocked\":true"), std::string::npos);
}

TEST(LockSession, AFailedSystemCallReportsItsCodeAndStillArmsTheGuard) {
  // Any sign of code is a failure: it comes back in the error text, with no log line, no emit and
  // no change of state.
  for (int code : {1, -1}) {
    test::CoreFixture f;
    f.session->lock_result = code;
    test::LogCapture log;
    auto r = lock_session(*f.core, kReasonPhoneBluetooth, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "SACLockScreenImmediate a renvoyé " + std::to_string(code));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(f.app->count(), 0u);
    EXPECT_FALSE(snapshot(*f.core).session_locked);

    // Within 20 s a guarded call is skipped and reports success.
    f.clock->advance(std::chrono::seconds(10));
    // The system call would now succeed, so a count still at 1 shows that the guard stopped it.
    // The result is ok although the session was not locked: success here does not mean locked.
    f.session->lock_result = 0;
    EXPECT_TRUE(lock_session(*f.core, kReasonPhoneBluetooth, true).ok());
    EXPECT_EQ(f.session->lock_calls, 1);
    EXPECT_FALSE(snapshot(*f.core).session_locked);
  }
}

TEST(LockSession, ConcurrentGuardedCallsLetExactlyOneThrough) {
  test::CoreFixture f;
  test::LogCapture log;
  std::vector<std::thread> threads;
  // The fake clock stands still, so all eight calls carry the same time. Checking the record and
  // writing it must be one step, or two threads could both find it absent.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { (void)lock_session(*f.core, kReasonOutOfRange, true); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.session->lock_calls, 1);
}

}  // namespace
}  // namespace qmr
