#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fakes/test_support.hpp"
#include "support/runtime.hpp"
#include "support/wake_signal.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace qmr {
namespace {

TEST(WakeSignal, RaisesBeforeAWaitCountAsOne) {
  WakeSignal signal;
  signal.raise();
  signal.raise();
  signal.raise();
  asio::io_context io;
  int woken = 0;
  bool timed_out = false;
  asio::co_spawn(io, [&]() -> rt::Task<void> {
    co_await signal.wait();
    ++woken;
    // The second wait must block: a timer wins the race.
    asio::steady_timer t(io, 20ms);
    auto r = co_await (signal.wait() || t.async_wait(asio::use_awaitable));
    timed_out = r.index() == 1;
  }, rt::on_task_end);
  io.run();
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(signal.has_permit());
}

TEST(WakeSignal, RaiseFromAnotherThreadWakesTheWaiter) {
  WakeSignal signal;
  asio::io_context io;
  std::atomic<int> woken{0};
  asio::co_spawn(io, [&]() -> rt::Task<void> {
    for (int i = 0; i < 100; ++i) {
      co_await signal.wait();
      ++woken;
    }
  }, rt::on_task_end);
  std::thread raiser([&] {
    while (woken < 100) {
      signal.raise();
      std::this_thread::yield();
    }
  });
  io.run();
  raiser.join();
  EXPECT_EQ(woken, 100);
}

// A wait that loses a race against a timer at the very moment it is woken
// must not swallow the raise: across many rounds, every raise is seen.
TEST(WakeSignal, NoRaiseIsLostWhenTheWaitLosesARace) {
  WakeSignal signal;
  asio::io_context io;
  constexpr int kRounds = 300;
  std::atomic<int> seen{0};
  std::atomic<bool> stop{false};
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  asio::co_spawn(io, [&]() -> rt::Task<void> {
    asio::steady_timer t(io);
    while (seen < kRounds && std::chrono::steady_clock::now() < give_up) {
      t.expires_after(std::chrono::microseconds(50));
      auto r = co_await (signal.wait() || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) ++seen;
    }
    stop = true;
  }, rt::on_task_end);
  std::thread raiser([&] {
    // One raise at a time, each only after the previous one was seen, so
    // that no two raises can merge into one permit.
    for (int i = 0; i < kRounds && !stop; ++i) {
      while (seen < i && !stop) std::this_thread::yield();
      signal.raise();
    }
  });
  io.run();
  raiser.join();
  EXPECT_EQ(seen, kRounds);
}

// The realtime loop waits on a strand: its executor is reference-counted, so
// a wait that released one reference too many would free the strand while
// the loop still runs on it (caught by ASan within a few waits). Waits are
// woken both by a stored permit and by a raise from another thread.
TEST(WakeSignal, ManyWaitsOnAStrandKeepItsExecutorAlive) {
  WakeSignal signal;
  asio::io_context& io = test::kept_io_context();
  constexpr int kWaits = 2000;
  std::atomic<int> woken{0};
  {
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand, [&]() -> rt::Task<void> {
      for (int i = 0; i < kWaits; ++i) {
        if (i % 2 == 0) signal.raise();  // a stored permit
        co_await signal.wait();
        // Hop through the strand: uses the executor the wait handed back.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        ++woken;
      }
    }, rt::on_task_end);
  }  // the task now holds the only references to the strand
  std::thread raiser([&] {
    while (woken < kWaits) {
      signal.raise();
      std::this_thread::yield();
    }
  });
  io.run();
  raiser.join();
  EXPECT_EQ(woken, kWaits);
}

TEST(Runtime, RunBlockingResumesWithTheValue) {
  asio::io_context& io = test::kept_io_context();
  int got = 0;
  asio::co_spawn(io, [&]() -> rt::Task<void> {
    auto answer = [] { return 42; };
    auto r = co_await rt::run_blocking(answer);
    got = r.ok() ? r.value() : -1;
  }, rt::on_task_end);
  io.run();
  EXPECT_EQ(got, 42);
}

}  // namespace
}  // namespace qmr
