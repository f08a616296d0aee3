#include "ble/supervisor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <random>

#include "ble/protocol.hpp"
#include "support/log.hpp"

namespace qmr::ble {
namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

rt::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The loop after a successful start-up; runs on a strand of its own. Its
// one timer is the mailbox's doorbell: it sleeps until the next tick or the
// deadline, and the library cancels it (through the strand) when it queues
// an event. The channel is only ever polled, so no receive is cancelled.
rt::Task<void> run_loop(ProximityMachine& machine, EventChannel& events, std::shared_ptr<asio::steady_timer> timer,
                        Core& core, const BleTimings& timings) {
  std::minstd_rand rng{std::random_device{}()};
  const auto grid_start = steady_clock::now();
  std::uint64_t ticks_done = 0;
  auto next_tick = [&] { return grid_start + timings.heartbeat * ticks_done; };

  for (;;) {
    const auto deadline = machine.deadline();
    const std::array<bool, 3> ready = {
        !events.empty(),
        steady_clock::now() >= next_tick(),
        deadline && core.clock->now() >= *deadline,
    };
    // Fair choice: try the sources in cyclic order from a random one.
    const auto start = static_cast<std::size_t>(rng() % 3);
    bool handled = false;
    for (std::size_t k = 0; k < 3 && !handled; ++k) {
      const std::size_t source = (start + k) % 3;
      if (!ready[source]) continue;
      handled = true;
      if (source == 0) {
        if (auto e = events.try_receive()) machine.handle_event(std::move(*e));
      } else if (source == 1) {
        ++ticks_done;  // missed ticks stay due and come one after the other
        machine.handle_tick();
      } else {
        machine.handle_deadline();
      }
    }
    if (handled) continue;

    auto wait = next_tick() - steady_clock::now();
    if (deadline) wait = std::min<steady_clock::duration>(wait, *deadline - core.clock->now());
    timer->expires_after(wait);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));  // expiry or doorbell
  }
}

}  // namespace

rt::Task<std::string> run_peripheral(std::shared_ptr<Core> core, std::shared_ptr<PeripheralFactory> factory,
                                     BleTimings timings) {
  const std::string name = advertised_name(snapshot(*core).local.name);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto doorbell = std::make_shared<asio::steady_timer>(strand);
  auto events = std::make_shared<EventChannel>(EventChannel::kDefaultCapacity);
  // Runs on the library's thread: the cancel itself goes through the strand.
  events->set_notify([strand, bell = std::weak_ptr<asio::steady_timer>(doorbell)] {
    asio::post(strand, [bell] {
      if (auto t = bell.lock()) t->cancel();
    });
  });
  auto authorization = [factory] { return factory->authorization(); };

  write_bluetooth_status(*core, from_authorization(authorization()));
  auto created = factory->create(events);
  if (!created) co_return created.error();
  std::unique_ptr<Peripheral> peripheral = std::move(created).value();

  for (;;) {
    auto powered = peripheral->is_powered();
    if (!powered) co_return powered.error();
    if (powered.value()) break;
    const auto status = from_authorization(authorization());
    if (snapshot(*core).bluetooth.status != status) write_bluetooth_status(*core, status);
    co_await sleep_for(timings.power_poll);
  }

  if (auto r = add_service_and_advertise(*peripheral, name); !r) co_return r.error();
  write_bluetooth_status(*core, BluetoothStatus::On);
  log_line("[ble] annonce active : « " + name + " »");

  ProximityMachine machine(core, *peripheral, authorization, name, timings);
  co_await asio::co_spawn(strand, run_loop(machine, *events, doorbell, *core, timings), asio::use_awaitable);
  co_return std::string();  // not reached: the loop never ends
}

rt::Task<void> ble_supervisor(std::shared_ptr<Core> core, std::shared_ptr<PeripheralFactory> factory,
                              BleTimings timings) {
  while (!any_phone_alert(*core)) co_await core->alert_mode_on.wait();
  log_line("[ble] alerte choisie sur un téléphone : démarrage du Bluetooth");
  for (;;) {
    std::string failure = co_await run_peripheral(core, factory, timings);
    log_line("[ble] Bluetooth indisponible : " + failure);
    write_bluetooth_status(*core, from_authorization(factory->authorization()));
    co_await sleep_for(timings.retry);
  }
}

}  // namespace qmr::ble
