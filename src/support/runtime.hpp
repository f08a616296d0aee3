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

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with the result, or with a failure when the pool could not run it.
template <class F>
Task<Result<std::invoke_result_t<F&>>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  try {
    R r = co_await boost::asio::co_spawn(
        blocking_pool(), [f = std::move(f)]() mutable -> Task<R> { co_return f(); },
        boost::asio::use_awaitable);
    co_return r;
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace qmr::rt
