// The async runtime: one io_context run by a few worker threads for the
// background tasks and all network I/O, and a blocking pool for work that
// may block (child processes, file probes). Both are created on first use.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "support/result.hpp"

namespace qmr::rt {

template <class T>
using Task = boost::asio::awaitable<T>;

// The runtime's io_context; its worker threads start on the first call.
boost::asio::io_context& io();
boost::asio::any_io_executor executor();

// The blocking pool.
boost::asio::thread_pool& blocking_pool();

// Starts a task on the runtime. A task that lets an exception escape has
// broken an invariant: the process ends with its message.
void spawn(Task<void> task);
void spawn_on(const boost::asio::any_io_executor& ex, Task<void> task);

// The completion handler used by spawn(); exposed for tests that co_spawn
// on an io_context of their own.
void on_task_end(std::exception_ptr e);

namespace detail {
// Runs the caller's function object in place; the caller's frame outlives
// the call since it awaits it.
template <class F>
Task<std::invoke_result_t<F&>> call_in_place(F* f) {
  co_return (*f)();
}
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with the result, or with a failure when the pool could not run it.
// g++ 12 may destroy a temporary inside a co_await expression twice: pass a
// named function object (an lvalue), never a lambda written in place.
template <class F>
Task<Result<std::invoke_result_t<F&>>> run_blocking(F& f) {
  using R = std::invoke_result_t<F&>;
  try {
    auto task = detail::call_in_place(&f);
    R r = co_await boost::asio::co_spawn(blocking_pool(), std::move(task), boost::asio::use_awaitable);
    co_return r;
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace qmr::rt
