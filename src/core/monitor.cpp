/*
 * Reads the computer's model once, then polls power and lock state for as long as the task runs.
 * The probes wait on system tools, so they go through rt::run_blocking while the coroutine only
 * awaits them and publishes the results. Each reading is compared with the current snapshot, not
 * with the previous reading, so a lock state set elsewhere is corrected at the next pass.
 */
#include "core/monitor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qmr {

namespace asio = boost::asio;

rt::Task<void> monitor_loop(std::shared_ptr<Core> core, MonitorTimings timings) {
  auto read_model = [] { return probe_model(); };
  auto model = co_await rt::run_blocking(read_model);
  std::string shown = model.ok() ? std::move(model).value() : std::string();
  write_state(*core, [&](AppState& s) { s.local.model = shown; });

  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto session = core->session;
  auto probe = [&session] { return probe_session_and_power(*session); };
  for (;;) {
    auto probed = co_await rt::run_blocking(probe);
    // A failure of the pool reads as no battery, not on mains, unlocked.
    SessionAndPower reading = probed.ok() ? probed.value() : SessionAndPower{};

    const AppState now = snapshot(*core);
    if (now.power.battery != reading.power.battery || now.power.on_mains != reading.power.on_mains ||
        now.session_locked != reading.locked) {
      write_state(*core, [&](AppState& s) {
        s.power.battery = reading.power.battery;
        s.power.on_mains = reading.power.on_mains;
        s.session_locked = reading.locked;
      });
    }

    // The period starts once the probe has finished, so probes never overlap.
    timer.expires_after(timings.period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace qmr
