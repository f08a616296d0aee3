// The BlueZ backend against our bluetoothd double on a private system bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ble/protocol.hpp"
#include "ble/proximity.hpp"
#include "fakes/ble_fakes.hpp"
#include "platform/ble/bluez_peripheral.hpp"

namespace qmr::ble {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Started with fork so that the child dies with the test process, whatever
// way it ends.
pid_t start_process(const std::vector<std::string>& argv) {
  // The pointers lead into argv's own strings, which live in the caller until execv has copied
  // them. The vector is built before the fork, so the child has nothing to allocate, and the null
  // at the end is how execv finds the end of the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before the fork so that the child can tell whether its parent is still there. If the
  // parent dies between fork and prctl, no death signal will come. The child then sees another
  // getppid() and leaves at once.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The setting survives execv. Linux sends the signal when the thread that forked ends, so call
    // this from a thread that lives as long as the child is needed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // execv returns only on failure and does not search PATH, so argv[0] must be a full path.
    // _exit keeps the child from running the test process's exit handlers or flushing its copied
    // buffers. The caller still gets a valid pid in that case, and the failure shows later, when
    // the wait for the bus or the name runs out.
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Sends SIGTERM and blocks until the child has ended, so no zombie is left and its bus connections
// are closed on return. The check matters: kill(-1) would signal every process the user may
// signal, and -1 is our mark for no process.
void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// A dbus-daemon of our own, reached through DBUS_SYSTEM_BUS_ADDRESS, with
// the bluetoothd double on it (unless told otherwise).
class PrivateBus {
 public:
  // The order of the fields counts, as the failure test fills them by position. with_adapter has
  // an effect only when with_double is set.
  struct Options {
    bool with_double = true;
    bool with_adapter = true;
    bool deny_bluez = false;
  };

  // Each step needs the one before it: the configuration, the daemon that reads it, the address in
  // the environment, a connection that proves the daemon answers, and last the double, which
  // inherits that environment.
  explicit PrivateBus(Options o) {
    const auto socket = dir_.path() / "system_bus_socket";
    const auto conf = dir_.path() / "bus.conf";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the daemon opens it. The deny rule stands after the allow rules because in a D-Bus
    // policy the last matching rule wins. It applies to control_ too.
    std::ofstream(conf) << "<busconfig><type>system</type><listen>unix:path=" << socket.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                        << "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                        << "<allow receive_sender=\"*\"/>"
                        << (o.deny_bluez ? "<deny send_destination=\"org.bluez\"/>" : "")
                        << "</policy></busconfig>\n";
    daemon_ = start_process({"/usr/bin/dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--nopidfile"});
    EXPECT_GT(daemon_, 0);
    address_ = "unix:path=" + socket.string();
    // Must come before the double is forked, because the child finds this bus through the
    // environment it inherits.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);

    // The socket file appears at bind(), before the daemon listens on it:
    // connections are refused until then.
    std::string last_error;
    EXPECT_TRUE(eventually([&] {
      GError* e = nullptr;
      // The message bus flag makes GLib send the Hello call that a bus demands before any other
      // message. A refused attempt leaves control_ null, and its text is kept for the failure
      // message while the loop tries again.
      control_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &e);
      if (e) {
        last_error = e->message;
        g_error_free(e);
      }
      return control_ != nullptr;
    }, 5s)) << last_error;
    if (o.with_double) {
      std::vector<std::string> argv{"/usr/bin/python3", QMR_BLUETOOTHD_DOUBLE};
      if (!o.with_adapter) argv.emplace_back("--no-adapter");
      double_ = start_process(argv);
      // Owning the name is the sign that the double is up. The limit is longer than the daemon's
      // since a Python interpreter has to start first.
      EXPECT_TRUE(eventually([&] { return bluez_has_owner(); }, 10s));
    }
  }

  // Runs the constructor backwards: our connection, then the double, then the daemon, so that
  // neither client sees the bus vanish under it. A test declares the bus first, so its peripheral
  // is destroyed before this runs.
  ~PrivateBus() {
    if (control_) {
      g_dbus_connection_close_sync(control_, nullptr, nullptr);
      g_object_unref(control_);
    }
    stop_process(double_);
    stop_process(daemon_);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void stop_double() {
    stop_process(double_);
    // Keeps the destructor from signalling a pid that has been reaped and that the system may have
    // given to another process.
    double_ = -1;
  }

  // Asks the bus daemon and not the double, so it gets an answer before the double is up and also
  // when the policy denies messages to org.bluez. A failed call counts as no owner, which suits
  // polling.
  bool bluez_has_owner() {
    GVariant* r = g_dbus_connection_call_sync(control_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.bluez"), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!r) return false;
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    g_variant_unref(r);
    return b;
  }

  // Calls the double's control interface; the reply, or the error's text.
  Result<GVariant*> control(const char* method, GVariant* params, const char* reply_type = nullptr) {
    GError* e = nullptr;
    // Takes over params when they are floating, as fresh g_variant_new values are. With a
    // reply_type, GLib turns a reply of another shape into an error. On success the caller owns
    // the reply and must unref it.
    GVariant* r = g_dbus_connection_call_sync(control_, "org.bluez", "/org/quillmere/test", "org.quillmere.Test",
                                              method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    if (!r) {
      // The text is copied before the error that holds it is freed. For an error sent by the other
      // side, GLib puts the D-Bus error name into the text, which lets a test search for it.
      std::string text = e->message;
      g_error_free(e);
      return fail(text);
    }
    return r;
  }

  void ok(const char* method, GVariant* params) {
    auto r = control(method, params);
    // A fatal assertion in a helper leaves only the helper. The test goes on after a failed call,
    // though it is marked as failed.
    ASSERT_TRUE(r.ok()) << method << ": " << r.error();
    g_variant_unref(r.value());
  }

  std::string connect(const std::string& name) {
    auto r = control("ConnectDevice", g_variant_new("(s)", name.c_str()), "(o)");
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    const char* p = nullptr;
    // The & in the format borrows the string from the reply instead of copying it, hence the copy
    // into path before the unref.
    g_variant_get(r.value(), "(&o)", &p);
    std::string path = p;
    g_variant_unref(r.value());
    return path;
  }

  Result<Bytes> read(const std::string& device, std::string_view uuid, std::uint16_t offset) {
    // A string_view need not end in a null, so a temporary std::string supplies one. It lives to
    // the end of the statement, and g_variant_new copies the text before that.
    auto r = control("ReadValue", g_variant_new("(osq)", device.c_str(), std::string(uuid).c_str(), offset), "(ay)");
    if (!r.ok()) return fail(r.error());
    // The child is a new reference with its own unref, and d points into it, so the bytes are
    // copied out first. An empty array gives n = 0 and an empty Bytes.
    GVariant* v = g_variant_get_child_value(r.value(), 0);
    gsize n = 0;
    const auto* d = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(v, &n, 1));
    Bytes out(d, d + n);
    g_variant_unref(v);
    g_variant_unref(r.value());
    return out;
  }

  Result<void> write(const std::string& device, std::string_view uuid, const Bytes& value) {
    // Copies the bytes into a floating variant. The @ay below takes it over as it is, so there is
    // nothing to unref here.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
    auto r = control("WriteValue", g_variant_new("(os@ay)", device.c_str(), std::string(uuid).c_str(), bytes));
    if (!r.ok()) return fail(r.error());
    g_variant_unref(r.value());
    return success();
  }

  nlohmann::json registration() {
    auto r = control("Registration", nullptr, "(s)");
    EXPECT_TRUE(r.ok());
    const char* s = nullptr;
    g_variant_get(r.value(), "(&s)", &s);
    // s points into the reply, so it is parsed before the reply is released.
    auto j = nlohmann::json::parse(s);
    g_variant_unref(r.value());
    return j;
  }

  std::vector<std::pair<std::string, Bytes>> notifications() {
    std::vector<std::pair<std::string, Bytes>> out;
    auto r = control("Notifications", nullptr, "(a(say))");
    // A failed call looks like no notifications yet, so a test that polls simply asks again.
    if (!r.ok()) return out;
    GVariant* arr = g_variant_get_child_value(r.value(), 0);
    for (gsize i = 0; i < g_variant_n_children(arr); ++i) {
      GVariant* item = g_variant_get_child_value(arr, i);
      const char* uuid = nullptr;
      GVariant* v = nullptr;
      // The two values differ in ownership: uuid is borrowed from item, while v is a reference of
      // our own. Both are copied into out before either variant is released.
      g_variant_get(item, "(&s@ay)", &uuid, &v);
      gsize n = 0;
      const auto* d = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(v, &n, 1));
      out.emplace_back(uuid, Bytes(d, d + n));
      g_variant_unref(v);
      g_variant_unref(item);
    }
    g_variant_unref(arr);
    g_variant_unref(r.value());
    return out;
  }

 private:
  test::TempDir dir_;
  std::string address_;
  // -1 stands for no process, and stop_process skips it. That is why the destructor works when the
  // double was never started.
  pid_t daemon_ = -1;
  pid_t double_ = -1;
  GDBusConnection* control_ = nullptr;
};

// Waits for the peripheral's events.
class EventTap {
 public:
  // The callback takes m_ before it notifies. Without the lock, an event could arrive between the
  // failed try_receive in next() and the start of the wait, and its wake-up would be lost. It
  // captures this, so the tap has to outlive whatever sends on the channel; tests declare it
  // before the peripheral.
  EventTap() : channel(std::make_shared<EventChannel>()) {
    channel->set_notify([this] {
      std::lock_guard l(m_);
      cv_.notify_all();
    });
  }
  std::optional<PeripheralEvent> next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(m_);
    std::optional<PeripheralEvent> e;
    // The predicate is what takes the event off the channel. It runs before the first wait, so a
    // queued event comes back at once, and once more at the time limit. An empty result means that
    // nothing came in time.
    cv_.wait_for(l, limit, [&] { return (e = channel->try_receive()).has_value(); });
    return e;
  }
  std::shared_ptr<EventChannel> channel;

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

// Hands every event to a proximity machine on a thread of its own, as the
// agent's loop would.
class AgentPump {
 public:
  // Keeps references to the peripheral and the tap, so both must be declared before the pump. The
  // thread starts in the body, when machine_ and stop_ are already built. While the pump runs it
  // takes the events, so a test should not call next() itself.
  AgentPump(std::shared_ptr<Core> core, Peripheral& p, EventTap& tap)
      : machine_(std::move(core), p, [] { return kAuthAllowed; }, "Mac de Test", BleTimings{}), tap_(tap) {
    thread_ = std::thread([this] {
      while (!stop_) {
        // The short limit bounds how long the destructor waits: the loop looks at stop_ again
        // after 20 ms at most when no event comes.
        if (auto e = tap_.next(20ms)) machine_.handle_event(std::move(*e));
      }
    });
  }
  ~AgentPump() {
    // The thread uses machine_ and tap_, so it is joined before the members are destroyed.
    stop_ = true;
    thread_.join();
  }

 private:
  ProximityMachine machine_;
  EventTap& tap_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gives null after a recorded failure, so each caller follows with ASSERT_TRUE(p) to stop its
// test.
std::unique_ptr<Peripheral> create(PeripheralFactory& f, EventTap& tap) {
  auto p = f.create(tap.channel);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  if (!p.ok()) return nullptr;
  return std::move(p).value();
}

// Null both when no event came and when it was of another kind. The pointer leads into the
// optional passed in, so it is good only as long as that object lives.
const SubscriptionChanged* as_subscription(const std::optional<PeripheralEvent>& e) {
  return e ? std::get_if<SubscriptionChanged>(&*e) : nullptr;
}

TEST(BluezPeripheral, RegistersTheServiceAndTheAdvertisement) {
  PrivateBus bus({});
  auto factory = make_bluez_peripheral_factory();
  EXPECT_EQ(factory->authorization(), kAuthAllowed);
  EventTap tap;
  auto p = create(*factory, tap);
  ASSERT_TRUE(p);
  auto powered = p->is_powered();
  ASSERT_TRUE(powered.ok()) << powered.error();
  EXPECT_TRUE(powered.value());
  auto r = add_service_and_advertise(*p, "Mac de Léa");
  ASSERT_TRUE(r.ok()) << r.error();

  auto reg = bus.registration();
  ASSERT_EQ(reg["apps"].size(), 1u);
  const auto& objects = reg["apps"][0];
  nlohmann::json service, chrs = nlohmann::json::array();
  // The double reports each exported object as a path with its interfaces. Objects are picked by
  // interface, so the test does not depend on the paths the backend chose.
  for (const auto& [path, ifaces] : objects.items()) {
    if (ifaces.contains("org.bluez.GattService1")) service = ifaces["org.bluez.GattService1"];
    if (ifaces.contains("org.bluez.GattCharacteristic1")) chrs.push_back(ifaces["org.bluez.GattCharacteristic1"]);
  }
  EXPECT_EQ(service["UUID"], SERVICE_UUID);
  EXPECT_EQ(service["Primary"], true);
  ASSERT_EQ(chrs.size(), 3u);
  std::map<std::string, nlohmann::json> by_uuid;
  for (const auto& c : chrs) {
    by_uuid[c["UUID"]] = c["Flags"];
    EXPECT_FALSE(c.contains("Value")) << "every read must reach the agent";
  }
  // The braces build JSON arrays, which compare in order, so the order of the flags is checked as
  // well.
  EXPECT_EQ(by_uuid[std::string(HEARTBEAT_UUID)], (nlohmann::json{"read", "notify"}));
  EXPECT_EQ(by_uuid[std::string(COMMAND_UUID)], (nlohmann::json{"write-without-response", "write"}));
  EXPECT_EQ(by_uuid[std::string(IDENTITY_UUID)], (nlohmann::json{"read"}));

  ASSERT_EQ(reg["adverts"].size(), 1u);
  EXPECT_EQ(reg["adverts"][0]["Type"], "peripheral");
  EXPECT_EQ(reg["adverts"][0]["LocalName"], "Mac de Léa");
  EXPECT_EQ(reg["adverts"][0]["ServiceUUIDs"], (nlohmann::json{std::string(SERVICE_UUID)}));

  // Dropping the handle drops the registrations with our connection.
  p.reset();
  // Polled because the double learns of the closed connection on its own time, after reset() has
  // returned.
  EXPECT_TRUE(eventually([&] { return bus.registration()["apps"].empty() && bus.registration()["adverts"].empty(); }, 5s));
}

TEST(BluezPeripheral, ReadsAndWritesReachTheAgent) {
  PrivateBus bus({});
  // The phone p1 is seeded so that the hello written below names one the agent knows. No computer
  // id is set, hence the null in the identity JSON.
  AppState first;
  first.local.name = "Mac de Test";
  first.local.platform = "macos";
  first.phones.push_back(PhoneView{"p1", "Pixel", "android", "auto", ""});
  test::CoreFixture fx(first);
  auto factory = make_bluez_peripheral_factory();
  EventTap tap;
  auto p = create(*factory, tap);
  ASSERT_TRUE(p);
  ASSERT_TRUE(add_service_and_advertise(*p, "Mac de Test").ok());
  // Must run before the first read, since reads and writes become events that the machine answers
  // on the pump's thread while this thread is blocked in the call.
  AgentPump pump(fx.core, *p, tap);
  const std::string dev = bus.connect("dev_AA");

  const std::string json = R"({"computerId":null,"name":"Mac de Test","platform":"macos","protocol":1})";
  auto whole = bus.read(dev, IDENTITY_UUID, 0);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(std::string(whole.value().begin(), whole.value().end()), json);
  // The first 20 characters are {"computerId":null," so the tail starts at name":"Mac de Test".
  auto tail = bus.read(dev, IDENTITY_UUID, 20);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(std::string(tail.value().begin(), tail.value().end()), json.substr(20));
  // The JSON is 72 bytes long, so 500 lies well past its end. That is a successful empty read, not
  // an error.
  auto past = bus.read(dev, IDENTITY_UUID, 500);
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past.value().empty());
  EXPECT_EQ(bus.read(dev, HEARTBEAT_UUID, 0).value(), (Bytes{0, 0, 0, 0}));

  Bytes hello{CMD_HELLO, 'p', '1'};
  ASSERT_TRUE(bus.write(dev, COMMAND_UUID, hello).ok());
  ASSERT_TRUE(bus.write(dev, COMMAND_UUID, {CMD_LOCK}).ok());
  // Read without polling: the test counts on the write being answered only after the machine has
  // handled the command.
  EXPECT_EQ(fx.session->lock_calls.load(), 1);

  auto refused = bus.write(dev, IDENTITY_UUID, {1});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("org.bluez.Error.NotSupported"), std::string::npos) << refused.error();
}

TEST(BluezPeripheral, SubscriptionsFollowNotifyCallsAndConnections) {
  PrivateBus bus({});
  auto factory = make_bluez_peripheral_factory();
  EventTap tap;
  const std::string a = bus.connect("dev_A");  // connected before the peripheral exists
  auto p = create(*factory, tap);
  ASSERT_TRUE(p);
  ASSERT_TRUE(add_service_and_advertise(*p, "Mac").ok());

  // The call names a characteristic but no device, so the backend has to work out the client from
  // the connections it knows. Here dev_A is the only one.
  bus.ok("StartNotify", g_variant_new("(s)", std::string(HEARTBEAT_UUID).c_str()));
  auto e1 = tap.next();
  ASSERT_TRUE(as_subscription(e1));
  EXPECT_EQ(as_subscription(e1)->client, a);
  EXPECT_TRUE(as_subscription(e1)->subscribed);
  EXPECT_EQ(as_subscription(e1)->characteristic, heartbeat_uuid());
  EXPECT_EQ(as_subscription(e1)->service, service_uuid());

  const std::string b = bus.connect("dev_B");
  const std::string c = bus.connect("dev_C");
  bus.ok("StartNotify", g_variant_new("(s)", std::string(HEARTBEAT_UUID).c_str()));
  auto e2 = tap.next();
  ASSERT_TRUE(as_subscription(e2));
  EXPECT_EQ(as_subscription(e2)->client, c);  // the one that connected last

  // heartbeat_value(1) goes out as 1, 0, 0, 0: four bytes, lowest first.
  ASSERT_TRUE(p->update_characteristic(heartbeat_uuid(), heartbeat_value(1)).ok());
  ASSERT_TRUE(eventually([&] { return !bus.notifications().empty(); }, 5s));
  EXPECT_EQ(bus.notifications()[0], (std::pair<std::string, Bytes>{std::string(HEARTBEAT_UUID), Bytes{1, 0, 0, 0}}));

  // A lost connection must end the subscription by itself, with no StopNotify. It also leaves
  // dev_C as the only subscriber for the StopNotify below.
  bus.ok("DisconnectDevice", g_variant_new("(s)", "dev_A"));
  auto e3 = tap.next();
  ASSERT_TRUE(as_subscription(e3));
  EXPECT_EQ(as_subscription(e3)->client, a);
  EXPECT_FALSE(as_subscription(e3)->subscribed);

  bus.ok("StopNotify", g_variant_new("(s)", std::string(HEARTBEAT_UUID).c_str()));
  auto e4 = tap.next();
  ASSERT_TRUE(as_subscription(e4));
  EXPECT_EQ(as_subscription(e4)->client, c);
  EXPECT_FALSE(as_subscription(e4)->subscribed);
  EXPECT_FALSE(tap.next(200ms));  // b never subscribed
  (void)b;
}

TEST(BluezPeripheral, PowerOffAndOn) {
  PrivateBus bus({});
  auto factory = make_bluez_peripheral_factory();
  EventTap tap;
  auto p = create(*factory, tap);
  ASSERT_TRUE(p);
  ASSERT_TRUE(add_service_and_advertise(*p, "Mac").ok());

  // Nobody has subscribed, so the power change is the first event to come out of the tap.
  bus.ok("SetPowered", g_variant_new("(b)", FALSE));
  auto off = tap.next();
  ASSERT_TRUE(off && std::holds_alternative<PowerChanged>(*off));
  EXPECT_FALSE(std::get<PowerChanged>(*off).powered);
  EXPECT_FALSE(p->is_powered().value());

  bus.ok("SetPowered", g_variant_new("(b)", TRUE));
  auto on = tap.next();
  ASSERT_TRUE(on && std::holds_alternative<PowerChanged>(*on));
  EXPECT_TRUE(std::get<PowerChanged>(*on).powered);
  // Published again over the registration that still stands.
  auto again = add_service_and_advertise(*p, "Mac");
  ASSERT_TRUE(again.ok()) << again.error();
  auto reg = bus.registration();
  EXPECT_EQ(reg["apps"].size(), 1u);
  EXPECT_EQ(reg["adverts"].size(), 1u);
  EXPECT_EQ(reg["registrations"], 2);
}

TEST(BluezPeripheral, AdapterOrDaemonGoingAwayIsAPowerChange) {
  PrivateBus bus({});
  auto factory = make_bluez_peripheral_factory();
  EventTap tap;
  auto p = create(*factory, tap);
  ASSERT_TRUE(p);
  ASSERT_TRUE(add_service_and_advertise(*p, "Mac").ok());
  // A fatal assertion needs a function returning void, so the lambda checks the event itself and
  // hands nothing back.
  auto power = [&](bool expected) {
    auto e = tap.next();
    ASSERT_TRUE(e && std::holds_alternative<PowerChanged>(*e));
    EXPECT_EQ(std::get<PowerChanged>(*e).powered, expected);
  };
  // One replug gives two events, off and then on, and the new adapter needs the service published
  // again.
  bus.ok("ReplugAdapter", nullptr);
  power(false);
  power(true);
  auto again = add_service_and_advertise(*p, "Mac");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(bus.registration()["apps"].size(), 1u);

  const std::string a = bus.connect("dev_A");
  bus.ok("StartNotify", g_variant_new("(s)", std::string(HEARTBEAT_UUID).c_str()));
  ASSERT_TRUE(as_subscription(tap.next()));
  // Losing the daemon ends the open subscription first and only then reports the power as off; the
  // test holds the backend to that order.
  bus.stop_double();
  auto gone = tap.next();
  ASSERT_TRUE(as_subscription(gone));
  EXPECT_EQ(as_subscription(gone)->client, a);
  EXPECT_FALSE(as_subscription(gone)->subscribed);
  power(false);
}

TEST(BluezPeripheral, FailsWithTheLibraryText) {
  struct Case {
    const char* name;
    PrivateBus::Options options;
    int authorization;
    std::string text_start;
  };
  // In the last case the double runs with an adapter, and only the bus policy stands in the way,
  // which is why the authorization differs there alone.
  const Case cases[] = {
      {"no bluetoothd", {false, true, false}, kAuthAllowed, "BlueZ absent"},
      {"no adapter", {true, false, false}, kAuthAllowed, "aucun adaptateur Bluetooth LE"},
      {"access denied", {true, true, true}, kAuthDenied, "accès à BlueZ refusé : "},
  };
  for (const auto& c : cases) {
    // Each case gets a bus of its own. Declared first in the loop, it is destroyed last, after the
    // factory and the tap.
    PrivateBus bus(c.options);
    auto factory = make_bluez_peripheral_factory();
    EXPECT_EQ(factory->authorization(), c.authorization) << c.name;
    EventTap tap;
    auto p = factory->create(tap.channel);
    ASSERT_FALSE(p.ok()) << c.name;
    // rfind from position 0 finds the text only at the very start. This leaves room for the detail
    // that follows the colon in the access case.
    EXPECT_EQ(p.error().rfind(c.text_start, 0), 0u) << c.name << ": " << p.error();
  }
}

}  // namespace
}  // namespace qmr::ble
