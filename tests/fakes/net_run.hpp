// Runs one coroutine on the agent's runtime and waits for its value, for
// tests that drive the network clients from the test thread.
#pragma once

#include <boost/asio/co_spawn.hpp>

#include <future>

#include "support/runtime.hpp"

namespace qmr::test {

template <class T>
rt::Task<void> deliver_to(std::promise<T>* promise, rt::Task<T> task) {
  promise->set_value(co_await std::move(task));
}

template <class T>
T run_task(rt::Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(rt::executor(), deliver_to(&promise, std::move(task)), [&promise](std::exception_ptr e) {
    if (e) promise.set_exception(e);
  });
  return future.get();
}

}  // namespace qmr::test
