#include "updater/updater_loop.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/update/process_env.hpp"
#include "platform/update/relaunch.hpp"
#include "support/log.hpp"

namespace qmr {
namespace {

namespace asio = boost::asio;

rt::Task<void> timer_sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// One cycle: true when an update was installed.
rt::Task<bool> run_cycle(UpdateHost& host) {
  auto updater = update::Updater::build(host.updater_config());
  if (!updater) {
    log_line("[updater] " + updater.error());
    co_return false;
  }
  auto offered = co_await updater.value().check();
  if (!offered) {
    log_line("[updater] " + offered.error());
    co_return false;
  }
  if (!offered.value()) co_return false;
  const update::Update& u = *offered.value();
  log_line("[updater] installation de la version " + u.version);
  auto installed = co_await updater.value().download_and_install(u);
  if (!installed) {
    log_line("[updater] " + installed.error());
    co_return false;
  }
  co_return true;
}

}  // namespace

void mark_relaunch_hidden() { env::set(update::kRelaunchHiddenVar, "1"); }

rt::Task<void> updater_loop(std::shared_ptr<UpdateHost> host, UpdaterTimings timings, UpdaterSleep sleep) {
  if (!sleep) sleep = timer_sleep;
  co_await sleep(timings.first_wait);
  while (!co_await run_cycle(*host)) co_await sleep(timings.between_cycles);

  // Installed: restart once the user no longer has the window in front of them.
  while (co_await host->main_window_visibility() == WindowVisibility::visible) co_await sleep(timings.window_poll);
  mark_relaunch_hidden();
  host->restart();
  // The main thread ends the process; this task has nothing left to do.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  for (;;) {
    boost::system::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace qmr
