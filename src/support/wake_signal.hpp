// A one-permit wake-up signal: any thread raises it, one task waits on it.
// A raise with nobody waiting is remembered once; several raises before the
// next wait count as one. A wait that loses a `||` race at the moment it was
// woken puts the permit back, so no raise is lost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

namespace qmr {

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Never blocks for long and never fails; callable from any thread.
  void raise();

  // Returns at once when a permit is stored (consuming it), else when raised.
  boost::asio::awaitable<void> wait();

  // Whether a permit is stored now (for tests and diagnostics).
  bool has_permit() const;

 private:
  struct Waiter;
  struct Park;
  void abandon(std::uint64_t generation);

  mutable std::mutex mutex_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace qmr
