// The session lock and "is it locked" stand-ins against python3-dbusmock's
// logind template on a private system bus, and fake screen savers on a
// private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "fakes/private_dbus.hpp"
#include "fakes/system_tools.hpp"
#include "fakes/test_support.hpp"
#include "platform/system/session_control.hpp"

namespace qmr::sys {
namespace {

using test::PrivateBus;
using test::ScopedEnv;

// Checks DesktopSessionControl by its return codes and by the calls a mocked logind or screen
// saver recorded. The fixture starts two private buses and points the bus address variables at
// them, so nothing reaches the real desktop. A test then puts logind on the system bus, adds
// sessions, and may put screen savers on the session bus, before it asks the control to lock or to
// say whether the screen is locked. Sessions, properties and replaced methods live in the mock
// process, so start_logind has to come before the helpers that set them.
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kFdoSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kFdoSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kGnomeSaver = "org.gnome.ScreenSaver";
constexpr const char* kGnomeSaverPath = "/org/gnome/ScreenSaver";

class SessionStandIns : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: both buses are given folders inside it and must be gone
  // before it is.
  test::TempDir dir;
  std::unique_ptr<PrivateBus> system_bus;
  std::unique_ptr<PrivateBus> session_bus;
  // Optional because the bus addresses are known only once the daemons run. Declared after the
  // buses, so these are destroyed before the daemons they point to.
  std::optional<ScopedEnv> system_env, session_env, session_id_env;

  void SetUp() override {
    // A skip, like a failed ASSERT below, ends SetUp and keeps the test body from running, so no
    // body ever sees a null bus.
    if (!test::dbusmock_available()) GTEST_SKIP() << "python3-dbusmock is not installed";
    system_bus = std::make_unique<PrivateBus>(dir.path() / "system");
    session_bus = std::make_unique<PrivateBus>(dir.path() / "session");
    ASSERT_TRUE(system_bus->ok() && session_bus->ok()) << "cannot start dbus-daemon";
    system_env.emplace("DBUS_SYSTEM_BUS_ADDRESS", system_bus->address());
    session_env.emplace("DBUS_SESSION_BUS_ADDRESS", session_bus->address());
    // Set to no value so that the session id of the desktop running the tests cannot decide a
    // result. Tests that want an id put their own ScopedEnv on top.
    session_id_env.emplace("XDG_SESSION_ID", std::nullopt);
  }

  void start_logind() {
    ASSERT_TRUE(system_bus->start_mock({"-t", "logind"}, kLogind, true)) << "logind mock did not start";
  }
  // A screen saver on the session bus with the given Lock and GetActive code
  // (none: the method does not exist).
  void start_screen_saver(const char* name, const char* path, std::optional<std::string> lock,
                          std::optional<std::string> get_active) {
    // The mock takes a bus name, an object path and an interface; a screen saver's interface is
    // spelled like its bus name, so the name goes in twice.
    ASSERT_TRUE(session_bus->start_mock({name, path, name}, name, false)) << name;
    // An empty string and nullopt differ here: "" adds a Lock that does nothing and succeeds,
    // while nullopt leaves the method out, so that calling it gives a D-Bus error.
    if (lock) add_method(*session_bus, name, path, name, "Lock", "", "", *lock);
    if (get_active) add_method(*session_bus, name, path, name, "GetActive", "", "b", *get_active);
  }

  // Talks to the mock's control interface, not to the interface being imitated. A failed ASSERT
  // leaves only this helper: the test is marked failed, but its body goes on.
  static void mock_call(PrivateBus& bus, const char* dest, const char* path, const char* method, GVariant* params) {
    std::string error;
    GVariant* r = bus.call(dest, path, kMock, method, params, &error);
    ASSERT_NE(r, nullptr) << method << ": " << error;
    g_variant_unref(r);
  }
  // `in` and `out` are D-Bus type signatures and `code` is Python that the mock runs at each call,
  // with the arguments in `args` and the reply taken from `ret`. Naming a method the template
  // already has, such as LockSession, replaces its behaviour.
  static void add_method(PrivateBus& bus, const char* dest, const char* path, const char* iface, const char* name,
                         const char* in, const char* out, const std::string& code) {
    mock_call(bus, dest, path, "AddMethod", g_variant_new("(sssss)", iface, name, in, out, code.c_str()));
  }
  void add_session(const char* id, guint32 uid = ::getuid()) {
    mock_call(*system_bus, kLogind, kLogindPath, "AddSession", g_variant_new("(ssusb)", id, "seat0", uid, "tester", TRUE));
  }
  // Takes over `value`: g_variant_new sinks the floating reference when it packs it as "v", so
  // callers pass a fresh variant and do not release it. The object at `path` must already exist,
  // which for sessions and users means after add_session.
  void set_property(const std::string& path, const char* iface, const char* name, GVariant* value) {
    std::string error;
    GVariant* r = system_bus->call(kLogind, path.c_str(), "org.freedesktop.DBus.Properties", "Set",
                                   g_variant_new("(ssv)", iface, name, value), &error);
    ASSERT_NE(r, nullptr) << error;
    g_variant_unref(r);
  }
  void set_locked_hint(const char* id, bool locked) {
    set_property(std::string("/org/freedesktop/login1/session/") + id, "org.freedesktop.login1.Session", "LockedHint",
                 g_variant_new_boolean(locked));
  }

  // The first string argument of every recorded call of `method`.
  static std::vector<std::string> calls(PrivateBus& bus, const char* dest, const char* path, const char* method) {
    std::vector<std::string> out;
    GVariant* r = bus.call(dest, path, kMock, "GetMethodCalls", g_variant_new("(s)", method));
    // A marker rather than an empty list, so that a query that failed cannot pass for "no calls
    // were made".
    if (r == nullptr) return {"<no answer>"};
    GVariantIter* iter = nullptr;
    g_variant_get(r, "(a(tav))", &iter);
    guint64 stamp = 0;
    GVariantIter* args = nullptr;
    // g_variant_iter_loop frees `args` itself before the next round, so the body must neither free
    // it nor leave the loop early.
    while (g_variant_iter_loop(iter, "(tav)", &stamp, &args)) {
      GVariant* first = nullptr;
      std::string text;
      // Unlike the loop above, g_variant_iter_next hands out a reference that has to be released.
      // A call without arguments, such as a screen saver's Lock, still adds an empty string, so
      // the size of the result is the number of calls.
      if (g_variant_iter_next(args, "v", &first)) {
        text = g_variant_is_of_type(first, G_VARIANT_TYPE_STRING) ? g_variant_get_string(first, nullptr) : "";
        g_variant_unref(first);
      }
      out.push_back(text);
    }
    g_variant_iter_free(iter);
    g_variant_unref(r);
    return out;
  }
  std::vector<std::string> lock_session_calls() { return calls(*system_bus, kLogind, kLogindPath, "LockSession"); }
};

using Strings = std::vector<std::string>;

// c1 is there as a decoy: taking the first session would lock the wrong one. The mock's record
// only grows, so the second check expects both calls and shows that each lock_now sends exactly
// one.
TEST_F(SessionStandIns, LocksTheSessionNamedByXdgSessionId) {
  start_logind();
  add_session("c1");
  add_session("c7");
  ScopedEnv id("XDG_SESSION_ID", "c7");
  DesktopSessionControl control;
  EXPECT_EQ(control.lock_now(), kLockRequested);
  EXPECT_EQ(lock_session_calls(), Strings{"c7"});
  EXPECT_EQ(control.lock_now(), kLockRequested);
  EXPECT_EQ(lock_session_calls(), (Strings{"c7", "c7"}));
}

// The fake GetSessionByPID answers c2 for whatever process id it is given, and c1 is again the
// decoy. The object path in its reply has to be turned into the id that LockSession takes.
TEST_F(SessionStandIns, WithoutXdgSessionIdUsesTheSessionOfOurProcess) {
  start_logind();
  add_session("c1");
  add_session("c2");
  add_method(*system_bus, kLogind, kLogindPath, kManager, "GetSessionByPID", "u", "o",
             "ret = '/org/freedesktop/login1/session/c2'");
  DesktopSessionControl control;
  EXPECT_EQ(control.lock_now(), kLockRequested);
  EXPECT_EQ(lock_session_calls(), Strings{"c2"});
}

TEST_F(SessionStandIns, OutsideAnySessionUsesTheUsersDisplaySession) {
  start_logind();
  add_session("c3");
  // Display holds a pair of session id and object path. The control gets here by asking GetUser
  // for the user's object and then reading this property.
  set_property("/org/freedesktop/login1/user/" + std::to_string(::getuid()), "org.freedesktop.login1.User",
               "Display", g_variant_new("(so)", "c3", "/org/freedesktop/login1/session/c3"));
  // The template's GetUser cannot build the path from a number.
  add_method(*system_bus, kLogind, kLogindPath, kManager, "GetUser", "u", "o",
             "ret = '/org/freedesktop/login1/user/%d' % args[0]");
  // The template has no GetSessionByPID: the lookup goes on to the display
  // session. A variable that is not UTF-8 names no session.
  ScopedEnv id("XDG_SESSION_ID", std::string("\xff\xfe"));
  DesktopSessionControl control;
  EXPECT_EQ(control.lock_now(), kLockRequested);
  EXPECT_EQ(lock_session_calls(), Strings{"c3"});
  set_locked_hint("c3", true);
  EXPECT_EQ(control.screen_is_locked(), std::optional<bool>(true));
}

// Only c1 is ours. Setting c2's hint first shows that the answer follows our session, and clearing
// c1's hint at the end shows that an earlier "locked" is not remembered.
TEST_F(SessionStandIns, LockedHintOfOurSession) {
  start_logind();
  add_session("c1");
  add_session("c2");
  ScopedEnv id("XDG_SESSION_ID", "c1");
  DesktopSessionControl control;
  EXPECT_EQ(control.screen_is_locked(), std::optional<bool>(false));
  set_locked_hint("c2", true);
  EXPECT_EQ(control.screen_is_locked(), std::optional<bool>(false)) << "another session's lock is not ours";
  set_locked_hint("c1", true);
  EXPECT_EQ(control.screen_is_locked(), std::optional<bool>(true));
  set_locked_hint("c1", false);
  EXPECT_EQ(control.screen_is_locked(), std::optional<bool>(false));
}

TEST_F(SessionStandIns, LockAndQueryFromSeveralThreadsAtOnce) {
  // The main thread locks while the monitor asks on the blocking pool.
  start_logind();
  add_session("c1");
  ScopedEnv id("XDG_SESSION_ID", "c1");
  DesktopSessionControl control;
  std::vector<std::thread> threads;
  // The threads only count and the main thread compares after the join: 4 threads of 5 rounds make
  // 20 locks and 20 answers. The hint stays false throughout, because the mocked LockSession does
  // not change it.
  std::atomic<int> locked{0}, answered{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (control.lock_now() == kLockRequested) ++locked;
        if (control.screen_is_locked() == std::optional<bool>(false)) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(locked, 20);
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(lock_session_calls().size(), 20u);
}

// The stages run from least to most of the system in place: no logind, no bus, no session, then a
// refusal. The first must come before start_logind and the third before add_session. An unknown
// lock state is nullopt, which callers can tell from false.
TEST_F(SessionStandIns, FailuresGiveTheirCodes) {
  {
    // The system bus answers but nobody is logind.
    DesktopSessionControl control;
    EXPECT_EQ(control.lock_now(), kLockNoLogind);
    EXPECT_EQ(control.screen_is_locked(), std::nullopt);
  }
  {
    ScopedEnv nowhere("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-such-socket").string());
    DesktopSessionControl control;
    EXPECT_EQ(control.lock_now(), kLockNoSystemBus);
    EXPECT_EQ(control.screen_is_locked(), std::nullopt);
  }
  start_logind();
  {
    // logind runs but knows no session of ours.
    DesktopSessionControl control;
    EXPECT_EQ(control.lock_now(), kLockNoSession);
    EXPECT_EQ(control.screen_is_locked(), std::nullopt);
  }
  add_session("c1");
  ScopedEnv id("XDG_SESSION_ID", "c1");
  // Bus, logind and session are all found by now, so the only thing left to fail is the
  // LockSession call itself.
  add_method(*system_bus, kLogind, kLogindPath, kManager, "LockSession", "s", "",
             "raise dbus.exceptions.DBusException('denied', name='org.freedesktop.DBus.Error.AccessDenied')");
  DesktopSessionControl control;
  EXPECT_EQ(control.lock_now(), kLockRefused);
}

TEST_F(SessionStandIns, AWedgedLogindDoesNotHangTheCaller) {
  start_logind();
  add_session("c1");
  ScopedEnv id("XDG_SESSION_ID", "c1");
  // A caller that waited out these 10 seconds would get a normal reply and report kLockRequested,
  // so the code expected below is itself the proof that the timeout ended the call.
  add_method(*system_bus, kLogind, kLogindPath, kManager, "LockSession", "s", "", "time.sleep(10)");
  // Long enough for the session lookup before it on a loaded machine, far
  // below the wedged call.
  DesktopSessionControl control(SessionTimeouts{std::chrono::milliseconds(1500)});
  EXPECT_EQ(control.lock_now(), kLockRefused);
}

TEST_F(SessionStandIns, ABusThatNeverAnswersDoesNotHangTheCaller) {
  // A socket that accepts connections but never speaks.
  std::string path = (dir.path() / "wedged").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below also takes the terminating NUL.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept: the kernel completes connections into the backlog by itself, so a client
  // connects and then waits for a D-Bus greeting that never comes.
  ASSERT_EQ(::listen(fd, 8), 0);
  {
    // Both buses are wedged, so looking for a screen saver has to time out as well as looking for
    // logind. The failure comes while connecting, hence kLockNoSystemBus and not kLockRefused.
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path);
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    DesktopSessionControl control(SessionTimeouts{std::chrono::milliseconds(200)});
    EXPECT_EQ(control.lock_now(), kLockNoSystemBus);
    EXPECT_EQ(control.screen_is_locked(), std::nullopt);
  }
  ::close(fd);
}

// The monitor asks every few seconds; a system bus that is not there is
// dialled again only after a wait that doubles, while a lock dials at once.
TEST_F(SessionStandIns, AnAbsentSystemBusIsDialledAgainAfterAGrowingWait) {
  start_logind();
  add_session("c1");
  ScopedEnv id("XDG_SESSION_ID", "c1");
  // The bus shows up later at an address that leads nowhere at first.
  const std::string real = system_bus->address().substr(std::strlen("unix:path="));
  // The address may carry more after a comma, such as "/x/bus,guid=1", of which "/x/bus" is kept.
  // Without a comma, find gives npos and substr keeps the whole string.
  const std::string socket = real.substr(0, real.find(','));
  const auto late = dir.path() / "late-bus";
  ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + late.string());
  auto clock = std::make_shared<ManualClock>();
  SessionTimeouts t;
  t.clock = clock;
  {
    DesktopSessionControl control(t);
    EXPECT_EQ(control.screen_is_locked(), std::nullopt);  // dialled: nothing; again in 10 s
    clock->advance(std::chrono::seconds(10));
    EXPECT_EQ(control.screen_is_locked(), std::nullopt);  // dialled: nothing; again in 20 s
    // From here a dial would succeed, so no answer at 29 s means that none was made. The dial at
    // 10 s set a wait of 20 s, which ends at 30 s.
    std::filesystem::create_symlink(socket, late);
    clock->advance(std::chrono::seconds(19));
    EXPECT_EQ(control.screen_is_locked(), std::nullopt) << "dialled before its time";
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(control.screen_is_locked(), std::optional<bool>(false));
    set_locked_hint("c1", true);
    EXPECT_EQ(control.screen_is_locked(), std::optional<bool>(true)) << "the connection is kept";
  }
  // Removes only the link; the real bus and its socket stay up for the next block.
  std::filesystem::remove(late);
  {
    DesktopSessionControl control(t);
    // This failed dial starts a wait for the new control, and the clock is not moved again, so the
    // lock below can succeed only by dialling in spite of it.
    EXPECT_EQ(control.screen_is_locked(), std::nullopt);
    std::filesystem::create_symlink(socket, late);
    EXPECT_EQ(control.lock_now(), kLockRequested) << "a lock does not wait";
    EXPECT_EQ(lock_session_calls(), Strings{"c1"});
  }
}

TEST_F(SessionStandIns, AScreenSaverOnTheSessionBusTakesPriority) {
  start_logind();
  add_session("c1");
  ScopedEnv id("XDG_SESSION_ID", "c1");
  start_screen_saver(kFdoSaver, kFdoSaverPath, "", "ret = True");
  DesktopSessionControl control;
  EXPECT_EQ(control.lock_now(), kLockRequested);
  EXPECT_EQ(calls(*session_bus, kFdoSaver, kFdoSaverPath, "Lock").size(), 1u);
  EXPECT_EQ(lock_session_calls(), Strings{});
  // LockedHint false: the screen saver's answer counts.
  EXPECT_EQ(control.screen_is_locked(), std::optional<bool>(true));
}

// The GNOME one is started last, so start order cannot explain the result, and the two give
// opposite GetActive answers to show which was asked. No session is added, so LockedHint has
// nothing to say.
TEST_F(SessionStandIns, GnomeScreenSaverComesBeforeTheFreedesktopOne) {
  start_logind();
  start_screen_saver(kFdoSaver, kFdoSaverPath, "", "ret = False");
  start_screen_saver(kGnomeSaver, kGnomeSaverPath, "", "ret = True");
  DesktopSessionControl control;
  EXPECT_EQ(control.lock_now(), kLockRequested);
  EXPECT_EQ(calls(*session_bus, kGnomeSaver, kGnomeSaverPath, "Lock").size(), 1u);
  EXPECT_EQ(calls(*session_bus, kFdoSaver, kFdoSaverPath, "Lock").size(), 0u);
  EXPECT_EQ(control.screen_is_locked(), std::optional<bool>(true)) << "no session: the screen saver answers";
}

TEST_F(SessionStandIns, AScreenSaverWithoutLockLeavesItToLogind) {
  // GNOME's org.freedesktop.ScreenSaver only handles inhibitions.
  start_logind();
  add_session("c1");
  ScopedEnv id("XDG_SESSION_ID", "c1");
  start_screen_saver(kFdoSaver, kFdoSaverPath, std::nullopt, std::nullopt);
  DesktopSessionControl control;
  EXPECT_EQ(control.lock_now(), kLockRequested);
  EXPECT_EQ(lock_session_calls(), Strings{"c1"});
  EXPECT_EQ(control.screen_is_locked(), std::optional<bool>(false)) << "GetActive fails: LockedHint's false";
}

}  // namespace
}  // namespace qmr::sys
