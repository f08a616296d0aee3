// The supervisor and the peripheral loop on the real runtime, with short
// timings and the simulated adapter. Each case runs in its own process
// (CTest), so the never-ending task dies with it.
#include <gtest/gtest.h>

#include "ble/protocol.hpp"
#include "ble/supervisor.hpp"
#include "fakes/ble_fakes.hpp"
#include "platform/ble/simulated.hpp"

namespace qmr::ble {
namespace {

using namespace std::chrono_literals;
using test::eventually;

BleTimings short_timings() {
  BleTimings t;
  t.heartbeat = 20ms;
  t.power_poll = 5ms;
  t.retry = 20ms;
  t.countdown_auto = 60ms;
  t.countdown_smart = 120ms;
  return t;
}

AppState first_state(std::vector<std::pair<std::string, std::string>> phones) {
  AppState s;
  s.local.name = "Ordinateur portable de Léa Dupont";  // 33 characters
  s.local.platform = "macos";
  for (auto& [id, mode] : phones) s.phones.push_back(PhoneView{id, id, "ios", mode, ""});
  return s;
}

struct Rig {
  explicit Rig(AppState s, std::shared_ptr<SessionControl> session = std::make_shared<test::FakeSessionControl>())
      : fx(std::move(s), std::move(session)) {}
  void start(BleTimings t = short_timings()) { rt::spawn(ble_supervisor(fx.core, factory, t)); }
  BluetoothStatus status() { return snapshot(*fx.core).bluetooth.status; }
  bool has_line(const std::string& line) {
    for (const auto& l : log.lines())
      if (l == line) return true;
    return false;
  }
  int count_lines(const std::string& line) {
    int n = 0;
    for (const auto& l : log.lines()) n += l == line;
    return n;
  }
  test::LogCapture log;
  test::SteadyCoreFixture fx;
  std::shared_ptr<SimulatedAdapter> adapter = std::make_shared<SimulatedAdapter>();
  std::shared_ptr<SimulatedFactory> factory = std::make_shared<SimulatedFactory>(adapter);
};

Bytes hello(const std::string& id) {
  Bytes v{CMD_HELLO};
  v.insert(v.end(), id.begin(), id.end());
  return v;
}

TEST(BleSupervisor, WaitsForAnAlertModeThenAdvertises) {
  Rig r(first_state({{"p1", "off"}}));
  r.start();
  r.fx.core->alert_mode_on.raise();  // a raise without an alert phone changes nothing
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r.adapter->created(), 0);
  EXPECT_EQ(r.status(), BluetoothStatus::Idle);

  write_state(*r.fx.core, [](AppState& s) { s.phones[0].proximity_mode = "remind"; });
  r.fx.core->alert_mode_on.raise();
  ASSERT_TRUE(eventually([&] { return r.status() == BluetoothStatus::On; }));
  EXPECT_TRUE(r.has_line("[ble] alerte choisie sur un téléphone : démarrage du Bluetooth"));
  // The status is written just before the line.
  EXPECT_TRUE(eventually([&] { return r.has_line("[ble] annonce active : « Ordinateur portable de L »"); }));
  ASSERT_TRUE(r.adapter->advertisement());
  EXPECT_EQ(r.adapter->advertisement()->local_name, "Ordinateur portable de L");
  EXPECT_EQ(r.adapter->services().size(), 1u);

  // Back to "off": the peripheral keeps running.
  write_state(*r.fx.core, [](AppState& s) { s.phones[0].proximity_mode = "off"; });
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(r.adapter->has_peripheral());
}

TEST(BleSupervisor, DeniedPermissionRetries) {
  Rig r(first_state({{"p1", "auto"}}));
  r.adapter->set_authorization(kAuthDenied);
  r.start();
  const std::string line = "[ble] Bluetooth indisponible : Bluetooth non autorisé pour cette application";
  ASSERT_TRUE(eventually([&] { return r.count_lines(line) >= 2; }));
  EXPECT_EQ(r.status(), BluetoothStatus::Denied);
  r.adapter->set_authorization(kAuthAllowed);
  ASSERT_TRUE(eventually([&] { return r.status() == BluetoothStatus::On; }));
}

TEST(BleSupervisor, StartUpFailureIsRetriedWithANewPeripheral) {
  Rig r(first_state({{"p1", "auto"}}));
  r.adapter->set_failure(SimulatedAdapter::Op::Advertise, "annonce refusée");
  r.start();
  ASSERT_TRUE(eventually([&] { return r.adapter->created() >= 2; }));
  EXPECT_TRUE(r.has_line("[ble] Bluetooth indisponible : annonce refusée"));
  EXPECT_EQ(r.status(), BluetoothStatus::Off);
  r.adapter->set_failure(SimulatedAdapter::Op::Advertise, std::nullopt);
  ASSERT_TRUE(eventually([&] { return r.status() == BluetoothStatus::On; }));
}

TEST(BleSupervisor, PowerWaitWritesTheStatusOnlyOnChange) {
  Rig r(first_state({{"p1", "auto"}}));
  r.adapter->set_powered(false);
  r.adapter->set_authorization(kAuthNotDetermined);
  r.start();
  ASSERT_TRUE(eventually([&] { return r.adapter->created() == 1; }));
  std::this_thread::sleep_for(50ms);  // about ten polls
  EXPECT_EQ(r.status(), BluetoothStatus::Waiting);
  r.adapter->set_authorization(kAuthAllowed);
  // The emit follows the change of the snapshot: wait for it too.
  ASSERT_TRUE(eventually([&] {
    auto p = r.fx.app->payloads();
    return !p.empty() && p.back().find("\"status\":\"off\"") != std::string::npos;
  }));
  const auto emits = r.fx.app->count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.fx.app->count(), emits);  // "off" written once however long the wait
  r.adapter->set_powered(true);
  ASSERT_TRUE(eventually([&] { return r.status() == BluetoothStatus::On; }));
}

TEST(BleLoop, DepartureLocksWhenTheCountdownEnds) {
  Rig r(first_state({{"p1", "auto"}}));
  auto session = std::static_pointer_cast<test::FakeSessionControl>(r.fx.core->session);
  r.start();
  ASSERT_TRUE(eventually([&] { return r.status() == BluetoothStatus::On; }));
  r.adapter->subscribe("A", service_uuid(), heartbeat_uuid());
  EXPECT_EQ(r.adapter->write("A", service_uuid(), command_uuid(), hello("p1")).get(), AttResult::Success);
  EXPECT_EQ(snapshot(*r.fx.core).bluetooth.connected_phones, std::vector<std::string>{"p1"});
  r.adapter->unsubscribe("A", service_uuid(), heartbeat_uuid());
  // The line is written once the lock call has returned.
  ASSERT_TRUE(eventually([&] { return r.has_line("[lock] session verrouillée : téléphone hors de portée"); }))
      << ::testing::PrintToString(r.log.lines());
  EXPECT_EQ(session->lock_calls.load(), 1);
  EXPECT_TRUE(r.has_line("[ble] téléphone hors de portée, verrouillage dans 60ms"));
}

TEST(BleLoop, TicksMissedDuringALockAreCaughtUp) {
  auto slow = std::make_shared<test::SlowSessionControl>(200ms);
  Rig r(first_state({{"p1", "auto"}}), slow);
  r.start();
  ASSERT_TRUE(eventually([&] { return r.status() == BluetoothStatus::On; }));
  r.adapter->subscribe("A", service_uuid(), heartbeat_uuid());
  r.adapter->write("A", service_uuid(), command_uuid(), hello("p1")).get();
  ASSERT_TRUE(eventually([&] { return !r.adapter->notifications().empty(); }));  // the grid's anchor
  // The answer leaves only after the lock returned.
  auto answered = r.adapter->write("A", service_uuid(), command_uuid(), {CMD_LOCK});
  EXPECT_EQ(answered.get(), AttResult::Success);
  EXPECT_EQ(slow->lock_calls.load(), 1);
  // About ten ticks fell due during the 200 ms lock. Caught up, they bring the
  // count of heartbeats back onto the 20 ms grid that began with the first
  // one; dropped, they would leave it about ten behind for good. (A count,
  // not a timing: a loaded machine delays the catch-up, never prevents it.)
  ASSERT_TRUE(eventually([&] {
    auto n = r.adapter->notifications();
    if (n.size() < 20) return false;
    const auto due = (std::chrono::steady_clock::now() - n.front().at) / 20ms + 1;
    return static_cast<std::int64_t>(n.size()) + 2 >= due;
  }));
  auto n = r.adapter->notifications();
  for (std::size_t i = 0; i < n.size(); ++i) EXPECT_EQ(n[i].value, heartbeat_value(static_cast<std::uint32_t>(i + 1)));
}

TEST(BleLoop, ClosedChannelLeavesTheTimersRunning) {
  Rig r(first_state({{"p1", "auto"}}));
  r.start();
  ASSERT_TRUE(eventually([&] { return r.status() == BluetoothStatus::On; }));
  r.adapter->subscribe("A", service_uuid(), heartbeat_uuid());
  ASSERT_TRUE(eventually([&] { return !r.adapter->notifications().empty(); }));
  r.adapter->close_channel();
  const auto before = r.adapter->notifications().size();
  ASSERT_TRUE(eventually([&] { return r.adapter->notifications().size() > before + 2; }));
}

}  // namespace
}  // namespace qmr::ble
