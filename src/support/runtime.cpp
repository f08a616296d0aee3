#include "support/runtime.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/check.hpp"

namespace qmr::rt {
namespace {

struct Runtime {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;

  Runtime() {
    // A few threads suffice: the tasks mostly wait on timers and sockets.
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
    // The threads live as long as the process; nothing joins them.
    for (auto& t : threads) t.detach();
  }
};

}  // namespace

boost::asio::io_context& io() {
  static auto* rt = new Runtime();  // never destroyed: tasks run until exit
  return rt->ctx;
}

boost::asio::any_io_executor executor() { return io().get_executor(); }

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

void on_task_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    check_failed(std::string("tâche arrêtée par une exception : ") + ex.what(), __FILE__, __LINE__);
  } catch (...) {
    check_failed("tâche arrêtée par une exception inconnue", __FILE__, __LINE__);
  }
}

void spawn(Task<void> task) { spawn_on(executor(), std::move(task)); }

void spawn_on(const boost::asio::any_io_executor& ex, Task<void> task) {
  boost::asio::co_spawn(ex, std::move(task), &on_task_end);
}

}  // namespace qmr::rt
