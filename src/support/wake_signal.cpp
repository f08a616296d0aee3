#include "support/wake_signal.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qmr {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

struct WakeSignal::Waiter {
  Handler handler;
  asio::any_io_executor executor;
  std::uint64_t generation;
};

WakeSignal::WakeSignal() = default;
WakeSignal::~WakeSignal() = default;


void WakeSignal::raise() {
  std::unique_ptr<Waiter> w;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_) {
      permit_ = true;
      return;
    }
    w = std::move(waiter_);
  }
  auto ex = w->executor;
  asio::post(ex, [h = std::move(w->handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

bool WakeSignal::has_permit() const {
  std::lock_guard lock(mutex_);
  return permit_;
}

// Parks the waiting coroutine's handler, or completes it at once when a
// permit is stored. It holds nothing but the signal's address: the handler
// brings its own executor, and the object stays trivially destructible.
struct WakeSignal::Park {
  WakeSignal* self;

  template <class H>
  void operator()(H handler) const {
    std::unique_lock lock(self->mutex_);
    if (self->permit_) {
      self->permit_ = false;
      lock.unlock();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    const std::uint64_t gen = ++self->generation_;
    // The handler is stored before the slot is armed: the slot belongs to
    // the handler's coroutine and is only valid to arm once it is parked.
    self->waiter_ = std::make_unique<Waiter>(Waiter{Handler(std::move(handler)), ex, gen});
    if (slot.is_connected()) {
      // Runs on the waiter's own executor when the wait is abandoned.
      slot.assign([s = self, gen](asio::cancellation_type) { s->abandon(gen); });
    }
  }
};

void WakeSignal::abandon(std::uint64_t generation) {
  std::unique_ptr<Waiter> w;
  {
    std::lock_guard l(mutex_);
    if (!waiter_ || waiter_->generation != generation) return;  // already woken
    w = std::move(waiter_);
  }
  auto ex = w->executor;
  asio::post(ex, [h = std::move(w->handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
}

asio::awaitable<void> WakeSignal::wait() {
  // The initiation and the token are named objects: g++ 12 destroys a
  // closure or an aggregate created inside a co_await expression twice, which
  // drops a reference of a strand executor per wait until the strand is freed.
  const Park park{this};
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(park, token);
  if (!ec) {
    // Woken, but the caller may have given up on us meanwhile (a lost race):
    // hand the permit back so that the raise is seen by the next wait.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      std::lock_guard lock(mutex_);
      permit_ = true;
    }
  }
  co_return;
}

}  // namespace qmr
