// The proximity state machine against the simulated adapter, with a manual
// clock: each step is delivered and handled at once.
#include <gtest/gtest.h>

#include <variant>

#include "ble/protocol.hpp"
#include "ble/proximity.hpp"
#include "fakes/test_support.hpp"
#include "platform/ble/simulated.hpp"

namespace qmr::ble {
namespace {

using namespace std::chrono_literals;
using test::CoreFixture;

// Declared ahead so that the alias can name it; the struct is complete before any such vector is
// created.
struct Phone;
using Phones = std::vector<Phone>;
struct Phone {
  std::string id, mode;
};

// Leaves computer_id unset, which is why identity reads show null until a test writes one.
AppState state_with(const std::vector<Phone>& phones) {
  AppState s;
  s.local.name = "Mac de Test";
  s.local.platform = "macos";
  for (const auto& p : phones) s.phones.push_back(PhoneView{p.id, "Phone " + p.id, "ios", p.mode, "2026-01-01"});
  return s;
}

// The id follows the command byte with no length or terminator, so the end of the write is the end
// of the id.
Bytes hello_value(const std::string& id) {
  Bytes v{CMD_HELLO};
  v.insert(v.end(), id.begin(), id.end());
  return v;
}

// Runs the machine on the test's own thread. The simulated adapter queues events on the channel,
// pump() hands them to the machine, and the results show in the core's state, the captured log and
// the adapter. There is no background loop, so ticks and deadlines happen just when a test asks
// for them.
struct Harness {
  explicit Harness(const std::vector<Phone>& phones) : fx(state_with(phones)) {
    factory = std::make_shared<SimulatedFactory>(adapter);
    auto p = factory->create(channel);
    // A constructor cannot use ASSERT_*, because those macros return from the function on failure.
    EXPECT_TRUE(p.ok());
    peripheral = std::move(p).value();
    // The permission is passed as a callback, so a later set_authorization() is seen the next time
    // the machine asks.
    machine = std::make_unique<ProximityMachine>(
        fx.core, *peripheral, [a = adapter] { return a->authorization(); }, "Mac de Test", BleTimings{});
  }

  void pump() {
    while (auto e = channel->try_receive()) machine->handle_event(std::move(*e));
  }
  // What the loop does when time passes: a due deadline is handled.
  void advance(Duration d) {
    fx.clock->advance(d);
    // The clock jumps in one go and the deadline is checked once, after the jump. With >=, a wait
    // of exactly 15 s reaches a 15 s deadline, while 14999 ms does not. Heartbeat ticks are not
    // driven from here.
    if (machine->deadline() && fx.clock->now() >= *machine->deadline()) machine->handle_deadline();
  }
  void subscribe(const std::string& c) {
    adapter->subscribe(c, service_uuid(), heartbeat_uuid());
    pump();
  }
  void unsubscribe(const std::string& c) {
    adapter->unsubscribe(c, service_uuid(), heartbeat_uuid());
    pump();
  }
  // The order is essential: the adapter queues the request, pump() makes the machine answer it,
  // and then get() returns that answer. Calling get() before pump() would block for good, since
  // this same thread has to produce the answer.
  std::optional<AttResult> write(const std::string& c, Bytes v, const Uuid& chr = command_uuid()) {
    auto f = adapter->write(c, service_uuid(), chr, std::move(v));
    pump();
    return f.get();
  }
  std::optional<ReadAnswer> read(const std::string& c, const Uuid& chr, std::size_t offset = 0) {
    auto f = adapter->read(c, service_uuid(), chr, offset);
    pump();
    return f.get();
  }
  // Replaces the phone list in the core and leaves the name and computer id alone. No event is
  // queued, so the machine meets the new list when it handles the next one.
  void set_phones(const std::vector<Phone>& phones) {
    write_state(*fx.core, [&](AppState& s) { s.phones = state_with(phones).phones; });
  }
  // Compares whole lines, not substrings, so a changed delay or id in a message makes the lookup
  // miss.
  bool has_line(const std::string& line) const {
    for (const auto& l : log.lines())
      if (l == line) return true;
    return false;
  }

  // Members are built in this order, before the constructor body: the log capture exists before
  // the core, and the adapter and channel are ready when the factory needs them. Destruction runs
  // backwards, so the machine goes before the peripheral and core it was given.
  test::LogCapture log;
  CoreFixture fx;
  std::shared_ptr<SimulatedAdapter> adapter = std::make_shared<SimulatedAdapter>();
  std::shared_ptr<SimulatedFactory> factory;
  std::shared_ptr<EventChannel> channel = std::make_shared<EventChannel>();
  std::unique_ptr<Peripheral> peripheral;
  std::unique_ptr<ProximityMachine> machine;
};

// --- scenarios ---------------------------------------------------------------

struct Sub { std::string client; };
// A departure shows as an unsubscription whether the phone was carried away or left on purpose; a
// bye beforehand is what tells the two apart. That bye is used up by one departure, so after a new
// hello the next unsubscription counts down again.
struct Unsub { std::string client; };
// client names the Bluetooth connection and id the paired phone. They vary separately: p1 can
// leave as A and return as A2, and its hello still cancels the countdown.
struct Hello { std::string client, id; };
struct Bye { std::string client; };
// Needs an earlier hello from the same client with a paired id, but no subscription. Repeats are
// limited: after a lock at 0 s, one at 19 s is skipped and one at 20 s goes through, so the
// skipped request does not restart the 20 s window.
struct LockCmd { std::string client; };
struct Wait { Duration d; };
// Switching off drops a running countdown instead of pausing it: with the power cut 5 s into a 15
// s delay, no lock follows even after power returns.
struct Power { bool on; };
// Stands for the result of a sync. Identity is judged against the current list: a client that said
// hello as "new" may lock as soon as that id appears, with no second hello, and a removed phone is
// refused at once.
struct SetPhones { std::vector<Phone> phones; };
using Step = std::variant<Sub, Unsub, Hello, Bye, LockCmd, Wait, Power, SetPhones>;

// One row of the table: the steps run in order on a fresh Harness, and the expectations are
// compared once, after the last step.
struct Scenario {
  const char* name;
  std::vector<Phone> phones;
  std::vector<Step> steps;
  // Total calls to the session's lock, from countdowns and phone requests together; refused and
  // skipped requests add nothing.
  int locks;
  std::vector<std::string> lines;      // each must appear
  std::vector<std::string> no_lines;   // none may appear
};

// These strings have to stay above kScenarios. Objects in one source file are initialised from top
// to bottom, and the table copies the strings while it is being built.
const std::string kOut = "[lock] session verrouillée : téléphone hors de portée";
const std::string kAsked = "[lock] session verrouillée : demande du téléphone (Bluetooth)";
const std::string k15 = "[ble] téléphone hors de portée, verrouillage dans 15s";
const std::string k30 = "[ble] téléphone hors de portée, verrouillage dans 30s";

// Deadlines are probed from both sides, as with 14999 ms and 15 s. In the last two rows the auto
// phone leaves at 0 s, which sets a deadline at 15 s; the other phone, smart by then, leaves at 10
// s and moves it to 40 s. Stopping at 20 s therefore finds no lock, and going on to 40 s finds
// exactly one, so the two countdowns never run side by side.
const Scenario kScenarios[] = {
    {"auto leaves without bye: lock after 15 s",
     {{"p1", "auto"}},
     {Sub{"A"}, Hello{"A", "p1"}, Unsub{"A"}, Wait{14999ms}},
     0, {k15}, {kOut}},
    {"auto leaves without bye: lock at 15 s",
     {{"p1", "auto"}},
     {Sub{"A"}, Hello{"A", "p1"}, Unsub{"A"}, Wait{15s}},
     1, {k15, kOut}, {}},
    {"smart leaves: no lock at 29 s, lock at 30 s",
     {{"p1", "smart"}},
     {Sub{"A"}, Hello{"A", "p1"}, Unsub{"A"}, Wait{29s}, Wait{1s}},
     1, {k30, kOut}, {}},
    {"returns with hello within the delay: no lock",
     {{"p1", "auto"}},
     {Sub{"A"}, Hello{"A", "p1"}, Unsub{"A"}, Wait{10s}, Sub{"A2"}, Hello{"A2", "p1"}, Wait{60s}},
     0, {k15}, {kOut}},
    {"returns without hello: still locked",
     {{"p1", "auto"}},
     {Sub{"A"}, Hello{"A", "p1"}, Unsub{"A"}, Wait{10s}, Sub{"A"}, Wait{5s}},
     1, {kOut}, {}},
    {"hello before subscribing again also cancels",
     {{"p1", "auto"}},
     {Sub{"A"}, Hello{"A", "p1"}, Unsub{"A"}, Wait{10s}, Hello{"A", "p1"}, Sub{"A"}, Wait{60s}},
     0, {}, {kOut}},
    {"auto and smart connected, auto leaves: the other keeps watch; then smart leaves",
     {{"pa", "auto"}, {"pb", "smart"}},
     {Sub{"A"}, Hello{"A", "pa"}, Sub{"B"}, Hello{"B", "pb"}, Unsub{"A"}, Wait{60s}, Unsub{"B"}, Wait{30s}},
     1, {k30, kOut}, {k15}},
    {"auto leaves while a remind phone stays: countdown, but no lock",
     {{"pa", "auto"}, {"pr", "remind"}},
     {Sub{"A"}, Hello{"A", "pa"}, Sub{"R"}, Hello{"R", "pr"}, Unsub{"A"}, Wait{15s}},
     0, {k15}, {kOut}},
    {"bye then unsubscribe: voluntary, no countdown",
     {{"p1", "auto"}},
     {Sub{"A"}, Hello{"A", "p1"}, Bye{"A"}, Wait{100s}, Unsub{"A"}, Wait{60s}},
     0, {"[ble] téléphone déconnecté volontairement"}, {k15, kOut}},
    {"bye counts once: the next departure counts down",
     {{"p1", "auto"}},
     {Sub{"A"}, Hello{"A", "p1"}, Bye{"A"}, Unsub{"A"}, Sub{"A"}, Hello{"A", "p1"}, Unsub{"A"}, Wait{15s}},
     1, {kOut}, {}},
    {"unsubscription without hello: nothing",
     {{"p1", "auto"}},
     {Sub{"A"}, Unsub{"A"}, Wait{60s}},
     0, {}, {k15, kOut}},
    {"remind phone leaves: no countdown",
     {{"p1", "remind"}},
     {Sub{"A"}, Hello{"A", "p1"}, Unsub{"A"}, Wait{60s}},
     0, {}, {k15, k30, kOut}},
    {"adapter off during a countdown: no lock",
     {{"p1", "auto"}},
     {Sub{"A"}, Hello{"A", "p1"}, Unsub{"A"}, Wait{5s}, Power{false}, Wait{60s}, Power{true}, Wait{60s}},
     0, {k15}, {kOut}},
    {"lock from a phone that said hello but never subscribed",
     {{"p1", "auto"}},
     {Hello{"A", "p1"}, LockCmd{"A"}},
     1, {kAsked}, {}},
    {"lock from a phone in mode off",
     {{"p1", "off"}},
     {Hello{"A", "p1"}, LockCmd{"A"}},
     1, {kAsked}, {}},
    {"lock before any hello: refused",
     {{"p1", "auto"}},
     {Sub{"A"}, LockCmd{"A"}},
     0, {"[ble] verrouillage refusé : téléphone non identifié"}, {kAsked}},
    {"two locks within 20 s: the second is skipped",
     {{"p1", "auto"}},
     {Hello{"A", "p1"}, LockCmd{"A"}, Wait{19s}, LockCmd{"A"}, Wait{1s}, LockCmd{"A"}},
     2, {"[lock] ignoré (déjà fait) : demande du téléphone (Bluetooth)"}, {}},
    {"unpaired hello becomes paired after a sync",
     {{"p1", "auto"}},
     {Hello{"A", "new"}, LockCmd{"A"}, SetPhones{{{"p1", "auto"}, {"new", "smart"}}}, LockCmd{"A"}},
     1, {"[ble] téléphone non associé : new", "[ble] verrouillage refusé : téléphone non identifié", kAsked}, {}},
    {"a removed phone loses its identity at once",
     {{"p1", "auto"}},
     {Sub{"A"}, Hello{"A", "p1"}, SetPhones{{}}, LockCmd{"A"}, Unsub{"A"}, Wait{60s}},
     0, {"[ble] verrouillage refusé : téléphone non identifié"}, {k15, kOut}},
    {"a later departure replaces the countdown with a later deadline",
     {{"pa", "auto"}, {"pb", "remind"}},
     {Sub{"A"}, Hello{"A", "pa"}, Sub{"B"}, Hello{"B", "pb"}, Unsub{"A"}, Wait{10s},
      SetPhones{{{"pa", "auto"}, {"pb", "smart"}}}, Unsub{"B"}, Wait{10s}},
     0, {k15, k30}, {kOut}},
    {"... and the replaced countdown locks at its own end",
     {{"pa", "auto"}, {"pb", "remind"}},
     {Sub{"A"}, Hello{"A", "pa"}, Sub{"B"}, Hello{"B", "pb"}, Unsub{"A"}, Wait{10s},
      SetPhones{{{"pa", "auto"}, {"pb", "smart"}}}, Unsub{"B"}, Wait{30s}},
     1, {kOut}, {}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Scenario. It makes a failing case show its readable name.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class BleScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(BleScenario, Runs) {
  const Scenario& sc = GetParam();
  Harness h(sc.phones);
  for (const auto& step : sc.steps) {
    // The branches are chosen at compile time because the step types have different members: a
    // Wait has no client to read. The last else takes whatever type remains, today SetPhones, so a
    // new step type needs its own branch above it.
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, Sub>) {
            h.subscribe(s.client);
          } else if constexpr (std::is_same_v<S, Unsub>) {
            h.unsubscribe(s.client);
          } else if constexpr (std::is_same_v<S, Hello>) {
            EXPECT_EQ(h.write(s.client, hello_value(s.id)), AttResult::Success);
          } else if constexpr (std::is_same_v<S, Bye>) {
            EXPECT_EQ(h.write(s.client, {CMD_BYE}), AttResult::Success);
          } else if constexpr (std::is_same_v<S, LockCmd>) {
            // Success means that the command was received. It is expected even in rows where the
            // lock is refused or skipped, which is why the lock count and the log are checked
            // separately.
            EXPECT_EQ(h.write(s.client, {CMD_LOCK}), AttResult::Success);
          } else if constexpr (std::is_same_v<S, Wait>) {
            h.advance(s.d);
          } else if constexpr (std::is_same_v<S, Power>) {
            h.adapter->set_powered(s.on);
            // A power change travels through the channel and needs a pump, unlike the phone list,
            // which is written straight into the core.
            h.pump();
          } else {
            h.set_phones(s.phones);
          }
        },
        step);
  }
  EXPECT_EQ(h.fx.session->lock_calls.load(), sc.locks);
  for (const auto& l : sc.lines) EXPECT_TRUE(h.has_line(l)) << l;
  for (const auto& l : sc.no_lines) EXPECT_FALSE(h.has_line(l)) << l;
}

// GoogleTest accepts only letters, digits and underscores in test names, so the index is used
// instead of the scenario's sentence.
INSTANTIATE_TEST_SUITE_P(Table, BleScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// --- single behaviours ----------------------------------------------------------

TEST(BleMachine, UnpairedHelloWakesTheSync) {
  Harness h(Phones{{"p1", "auto"}});
  EXPECT_FALSE(h.fx.core->sync_now.has_permit());
  h.write("A", hello_value("p1"));
  EXPECT_FALSE(h.fx.core->sync_now.has_permit());
  // An id missing from the phone list asks for a sync. Nothing waits on sync_now in this test, so
  // the permit stays there to be observed.
  h.write("A", hello_value("x"));
  EXPECT_TRUE(h.fx.core->sync_now.has_permit());
}

TEST(BleMachine, ConnectedPhonesAreUniqueAndInByteOrder) {
  // Byte order puts "Z" (0x5A) before "a" (0x61), and é (first byte 0xC3) last. C1 and C4 both
  // identify as b and count once, the phone in mode off still counts as connected, and the
  // unpaired id is left out.
  Harness h(Phones{{"b", "auto"}, {"a", "off"}, {"\xC3\xA9", "auto"}, {"Z", "remind"}});
  for (auto [c, id] : std::vector<std::pair<std::string, std::string>>{
           {"C1", "b"}, {"C2", "\xC3\xA9"}, {"C3", "a"}, {"C4", "b"}, {"C5", "Z"}, {"C6", "unpaired"}}) {
    h.subscribe(c);
    h.write(c, hello_value(id));
  }
  h.write("C7", hello_value("a"));  // identified, not subscribed: not connected
  EXPECT_EQ(snapshot(*h.fx.core).bluetooth.connected_phones,
            (std::vector<std::string>{"Z", "a", "b", "\xC3\xA9"}));
  // The list computed from the machine's tables must agree with the one published in the state.
  EXPECT_EQ(connected_phone_ids(h.machine->tables(), *h.fx.core), snapshot(*h.fx.core).bluetooth.connected_phones);
}

TEST(BleMachine, ReadsFollowTheOffsetRule) {
  Harness h(Phones{{"p1", "auto"}});
  const std::string json = R"({"computerId":null,"name":"Mac de Test","platform":"macos","protocol":1})";
  auto whole = h.read("A", identity_uuid());
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->value.begin(), whole->value.end()), json);
  EXPECT_EQ(whole->result, AttResult::Success);
  auto tail = h.read("A", identity_uuid(), 10);
  EXPECT_EQ(std::string(tail->value.begin(), tail->value.end()), json.substr(10));
  // Reading at or beyond the end is a success with no bytes, not an error.
  for (std::size_t off : {json.size(), json.size() + 7}) {
    auto r = h.read("A", identity_uuid(), off);
    EXPECT_TRUE(r->value.empty());
    EXPECT_EQ(r->result, AttResult::Success);
  }
  // The next read sees the registration.
  write_state(*h.fx.core, [](AppState& s) { s.computer_id = "c-9"; });
  auto after = h.read("A", identity_uuid());
  EXPECT_NE(std::string(after->value.begin(), after->value.end()).find("\"computerId\":\"c-9\""), std::string::npos);

  EXPECT_EQ(h.read("A", heartbeat_uuid())->value, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(h.read("A", heartbeat_uuid(), 3)->value, (Bytes{0}));
  // The command characteristic is declared for writing, yet a read that does arrive is still
  // answered, with an empty value.
  auto other = h.read("A", command_uuid());
  EXPECT_TRUE(other->value.empty());
  EXPECT_EQ(other->result, AttResult::Success);
}

TEST(BleMachine, HeartbeatTicksOnlyWithSubscribers) {
  Harness h(Phones{{"p1", "auto"}});
  // Without subscribers a tick neither sends nor counts, so the first heartbeat a subscriber gets
  // carries 1.
  h.machine->handle_tick();
  EXPECT_TRUE(h.adapter->notifications().empty());
  EXPECT_EQ(h.machine->heartbeat_counter(), 0u);
  h.subscribe("A");
  for (int i = 0; i < 3; ++i) h.machine->handle_tick();
  auto n = h.adapter->notifications();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[2].characteristic, heartbeat_uuid());
  EXPECT_EQ(n[2].value, (Bytes{3, 0, 0, 0}));
  EXPECT_EQ(n[2].recipients, (std::set<std::string>{"A"}));
  EXPECT_EQ(h.read("A", heartbeat_uuid())->value, (Bytes{3, 0, 0, 0}));

  // The counter moves before the send is attempted. This tick takes it from 3 to 4 and the send
  // fails; the next one delivers 5, so a subscriber sees a gap and no number is reused.
  h.adapter->set_failure(SimulatedAdapter::Op::Update, "radio occupée");
  h.machine->handle_tick();
  EXPECT_TRUE(h.has_line("[ble] battement non envoyé : radio occupée"));
  EXPECT_EQ(h.machine->heartbeat_counter(), 4u);  // keeps its new value
  h.adapter->set_failure(SimulatedAdapter::Op::Update, std::nullopt);
  h.machine->handle_tick();
  EXPECT_EQ(h.adapter->notifications().back().value, (Bytes{5, 0, 0, 0}));
}

TEST(BleMachine, WritesElsewhereAreNotSupportedAndChangeNothing) {
  Harness h(Phones{{"p1", "auto"}});
  const auto emits = h.fx.app->count();
  // The same bytes that would identify or lock on the command characteristic are tried on the
  // other two. The target is checked before the content: no identity, no lock, no emit and no log
  // line results.
  for (const Uuid& chr : {heartbeat_uuid(), identity_uuid()}) {
    EXPECT_EQ(h.write("A", hello_value("p1"), chr), AttResult::RequestNotSupported);
    EXPECT_EQ(h.write("A", {CMD_LOCK}, chr), AttResult::RequestNotSupported);
  }
  EXPECT_TRUE(h.machine->tables().identified.empty());
  EXPECT_EQ(h.fx.session->lock_calls.load(), 0);
  EXPECT_EQ(h.fx.app->count(), emits);
  EXPECT_TRUE(h.log.lines().empty());
}

TEST(BleMachine, UnknownCommandsAreLoggedAndAnsweredSuccess) {
  Harness h(Phones{});
  EXPECT_EQ(h.write("A", {}), AttResult::Success);
  EXPECT_EQ(h.write("A", {3, 1}), AttResult::Success);
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{"[ble] commande inconnue : []", "[ble] commande inconnue : [3, 1]"}));
}

TEST(BleMachine, FailedLockIsLoggedAndStillAnsweredSuccess) {
  Harness h(Phones{{"p1", "auto"}});
  // A non-zero result makes the fake session's lock fail. The hello that follows is required,
  // since an unidentified client would be refused before the session is called.
  h.fx.session->lock_result = 7;
  h.write("A", hello_value("p1"));
  EXPECT_EQ(h.write("A", {CMD_LOCK}), AttResult::Success);
  EXPECT_TRUE(h.has_line("[ble] verrouillage impossible : SACLockScreenImmediate a renvoyé 7"));
}

TEST(BleMachine, OtherCharacteristicSubscriptionsAreIgnored) {
  Harness h(Phones{{"p1", "auto"}});
  const auto emits = h.fx.app->count();
  // Goes straight to the adapter, because the Harness helper subscribes to the heartbeat
  // characteristic.
  h.adapter->subscribe("A", service_uuid(), identity_uuid());
  h.pump();
  EXPECT_TRUE(h.machine->tables().subscribed.empty());
  EXPECT_EQ(h.fx.app->count(), emits);
}

TEST(BleMachine, PowerOffEmptiesTablesAndPowerOnPublishesAgain) {
  Harness h(Phones{{"p1", "auto"}});
  h.subscribe("A");
  h.write("A", hello_value("p1"));
  // B sends a bye and does not unsubscribe, so any mark this leaves in the leaving table has to be
  // cleared by the power change itself.
  h.write("B", {CMD_BYE});
  EXPECT_EQ(snapshot(*h.fx.core).bluetooth.connected_phones, std::vector<std::string>{"p1"});

  h.adapter->set_powered(false);
  h.pump();
  EXPECT_TRUE(h.machine->tables().subscribed.empty());
  EXPECT_TRUE(h.machine->tables().identified.empty());
  EXPECT_TRUE(h.machine->tables().leaving.empty());
  EXPECT_FALSE(h.machine->powered());
  auto s = snapshot(*h.fx.core);
  EXPECT_EQ(s.bluetooth.status, BluetoothStatus::Off);
  EXPECT_TRUE(s.bluetooth.connected_phones.empty());

  h.adapter->set_powered(true);
  h.pump();
  EXPECT_EQ(snapshot(*h.fx.core).bluetooth.status, BluetoothStatus::On);
  ASSERT_EQ(h.adapter->services().size(), 1u);
  ASSERT_TRUE(h.adapter->advertisement());
  EXPECT_EQ(h.adapter->advertisement()->local_name, "Mac de Test");
  EXPECT_EQ(h.adapter->advertisement()->service_uuids, std::vector<Uuid>{service_uuid()});

  // Already powered: nothing is published again.
  h.channel->send(PowerChanged{true});
  h.pump();
  EXPECT_EQ(h.adapter->services().size(), 1u);
}

TEST(BleMachine, FailedRepublishIsLoggedAndStatusStillOn) {
  Harness h(Phones{});
  h.adapter->set_powered(false);
  h.pump();
  // Set while the power is off, because publishing happens during the handling of the power-on
  // event.
  h.adapter->set_failure(SimulatedAdapter::Op::AddService, "service refusé");
  h.adapter->set_powered(true);
  h.pump();
  EXPECT_TRUE(h.has_line("[ble] relance de l'annonce impossible : service refusé"));
  // The status follows the radio's power, not the outcome of publishing, so it is On although the
  // service was refused.
  EXPECT_EQ(snapshot(*h.fx.core).bluetooth.status, BluetoothStatus::On);
  EXPECT_TRUE(h.machine->powered());
}

TEST(BleMachine, PowerOffStatusFollowsThePermission) {
  Harness h(Phones{});
  // Must come before the power change: the machine asks for the permission while handling it, and
  // an undecided permission gives Waiting where a granted one gives Off.
  h.adapter->set_authorization(kAuthNotDetermined);
  h.adapter->set_powered(false);
  h.pump();
  EXPECT_EQ(snapshot(*h.fx.core).bluetooth.status, BluetoothStatus::Waiting);
}

TEST(BleStatus, FromAuthorization) {
  EXPECT_EQ(from_authorization(0), BluetoothStatus::Waiting);
  EXPECT_EQ(from_authorization(1), BluetoothStatus::Denied);
  EXPECT_EQ(from_authorization(2), BluetoothStatus::Denied);
  EXPECT_EQ(from_authorization(3), BluetoothStatus::Off);
  // Values outside the known range fall back to Denied instead of suggesting that Bluetooth is
  // merely off.
  EXPECT_EQ(from_authorization(-1), BluetoothStatus::Denied);
  EXPECT_EQ(from_authorization(42), BluetoothStatus::Denied);
}

TEST(BleChannel, DropsWhenFullAndAnswersDroppedRequests) {
  EventChannel ch(2);
  EXPECT_TRUE(ch.send(PowerChanged{true}));
  EXPECT_TRUE(ch.send(PowerChanged{false}));
  // Two levels are needed: the outer optional tells whether the callback ran at all, the inner one
  // holds the answer, which is empty for a dropped request.
  std::optional<std::optional<AttResult>> got;
  // The queue already holds its two events, so this one is dropped and its callback has run by the
  // next line, with no receiver involved.
  EXPECT_FALSE(ch.send(WriteRequest{"A", {}, {}, 0, {}, Reply<AttResult>([&](std::optional<AttResult> a) { got = a; })}));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);  // answered as not handled, never left hanging
  ch.close();
  EXPECT_FALSE(ch.send(PowerChanged{true}));
  EXPECT_EQ(ch.size(), 2u);  // queued events stay readable after close
  EXPECT_TRUE(ch.try_receive());
}

}  // namespace
}  // namespace qmr::ble
