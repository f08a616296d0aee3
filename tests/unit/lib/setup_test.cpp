// The setup step against a fake shell and fake facilities.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/text.hpp"
#include "fakes/fake_shell.hpp"
#include "lib/agent.hpp"

namespace qmr {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives setup() facilities whose results a test chooses through plain fields. The functions from
// services() capture `this`, so the object must stay at the same address and outlive them.
struct FakeFacilities {
  // A program without an entry behaves like one whose entry is empty: both give no output.
  std::map<std::string, std::optional<std::string>> tools;  // program → output
  std::vector<PowerInfo> power = {PowerInfo{std::nullopt, true}, PowerInfo{std::nullopt, true}};
  std::map<std::string, std::string> env;
  bool refuse_env_removal = false;
  bool http_fails = false;
  Stored stored;
  std::vector<std::string> log;  // the order of the calls
  std::shared_ptr<Core> started_with;

  SetupServices services() {
    SetupServices s;
    s.load_stored = [this](const std::filesystem::path& p) {
      log.push_back("load " + p.filename().string());
      return stored;
    };
    s.run_command = [this](const std::string& program, const std::vector<std::string>& args) {
      // Only the first argument is logged, so a longer command line still appears as "scutil
      // --get".
      log.push_back(program + (args.empty() ? "" : " " + args.front()));
      auto it = tools.find(program);
      return it == tools.end() ? std::nullopt : it->second;
    };
    s.read_power = [this] {
      log.push_back("power");
      PowerInfo p = power.front();
      // Each call uses up one reading, but the last one stays. With {80, 79} the calls give 80,
      // 79, 79 and so on, and front() never meets an empty list.
      if (power.size() > 1) power.erase(power.begin());
      return p;
    };
    s.make_http_client = [this]() -> Result<std::shared_ptr<net::HttpClient>> {
      if (http_fails) return fail("TLS indisponible");
      // Success with a null client is enough here, since start_tasks below only records its call.
      return std::shared_ptr<net::HttpClient>();
    };
    s.make_session_control = [] { return std::make_shared<test::FakeSessionControl>(); };
    // A stand-in for the WHATWG parser: a scheme and a host.
    s.parse_absolute_url = [](std::string_view text) -> std::optional<std::string> {
      auto sep = text.find("://");
      if (sep == std::string_view::npos || sep == 0 || sep + 3 >= text.size()) return std::nullopt;
      return std::string(text);
    };
    s.default_api_base = "https://api.example.test";
    s.get_env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.remove_env = [this](const std::string& name) {
      log.push_back("unset " + name);
      if (refuse_env_removal) {
        // Leaves a cause in errno, as unsetenv does when it fails.
        errno = EINVAL;
        return false;
      }
      env.erase(name);
      return true;
    };
    // Starts nothing. It notes its place in the log and keeps the core, so a test can compare it
    // with the registered one.
    s.start_tasks = [this](const std::shared_ptr<Core>& core, const std::shared_ptr<shell::App>&) {
      log.push_back("tasks");
      started_with = core;
    };
    return s;
  }
};

class LibSetup : public ::testing::Test {
 protected:
  LibSetup() {
    app->data_dir = dir.path() / "com.example.quillmere.desktop";
    window = app->add_window("main");
  }
  // Runs before the members are destroyed, so the app lets go of its core while the window, the
  // fakes and the directory still exist.
  ~LibSetup() override { app->clear_managed(); }
  Result<void> run_setup() {
    // The functions read the fields of `fakes` when they are called, so a test has to set those
    // fields before run_setup().
    services = fakes.services();
    return setup(app, services);
  }
  // Null until setup() has registered a core, which the failure tests use to see how far it got.
  std::shared_ptr<Core> core() { return app->try_state<Core>(); }

  test::TempDir dir;
  std::shared_ptr<test::FakeShellApp> app = std::make_shared<test::FakeShellApp>();
  std::shared_ptr<test::FakeWindow> window;
  FakeFacilities fakes;
  SetupServices services;
};

TEST(LibOsLabel, TakesTheMajorVersion) {
  // The label takes what stands before the first dot: "14." still gives 14, while ".5" has nothing
  // there and falls back to the bare name.
  struct Case {
    std::optional<std::string> version;
    std::string label;
  } cases[] = {{"15.1.1", "macOS 15"}, {"26", "macOS 26"}, {".5", "macOS"}, {std::nullopt, "macOS"}, {"", "macOS"},
               {"14.", "macOS 14"}};
  for (const auto& c : cases) EXPECT_EQ(os_label(c.version), c.label) << c.version.value_or("(none)");
}

TEST_F(LibSetup, FirstStartProbesRegistersAndStartsTasksLast) {
  fakes.tools["scutil"] = "Atelier";
  fakes.tools["sw_vers"] = "15.1.1";
  // Two different readings show which probe feeds which field: the first has a battery and makes
  // the kind "laptop", the second ends up in the power state.
  fakes.power = {PowerInfo{80, false}, PowerInfo{79, true}};
  app->launch->enabled = true;
  ASSERT_TRUE(run_setup().ok());

  // ElementsAre fixes the whole list, so an extra call fails the test just as a changed order
  // does.
  EXPECT_THAT(fakes.log, ElementsAre("load state.json", "scutil --get", "sw_vers -productVersion", "power", "power",
                                     "tasks"));
  auto c = core();
  ASSERT_TRUE(c);
  EXPECT_EQ(fakes.started_with, c);
  EXPECT_EQ(c->store_path, dir.path() / "com.example.quillmere.desktop" / "state.json");
  EXPECT_EQ(c->api_base, "https://api.example.test");
  AppState s = snapshot(*c);
  EXPECT_EQ(s.local.name, "Atelier");
  EXPECT_EQ(s.local.platform, "macos");
  EXPECT_EQ(s.local.os_label, "macOS 15");
  EXPECT_EQ(s.local.kind, "laptop");  // the first probe
  EXPECT_EQ(s.power, (PowerInfo{79, true}));  // the second
  EXPECT_EQ(s.local.model, "");
  EXPECT_FALSE(s.computer_id.has_value());
  EXPECT_TRUE(s.menu_bar_icon);
  EXPECT_TRUE(s.launch_at_login);
  EXPECT_FALSE(s.loaded);
  // One emit, with launch at login as the system says.
  ASSERT_EQ(app->events->count(), 1u);
  EXPECT_THAT(app->events->payloads().back(), HasSubstr("\"launchAtLogin\":true"));
  EXPECT_TRUE(app->has_tray("main"));
  EXPECT_TRUE(window->visible);
}

TEST_F(LibSetup, DefaultsWhenToolsGiveNothing) {
  // The default readings have no battery, which makes the kind "desktop". The name and the system
  // label fall back because neither program gives output.
  ASSERT_TRUE(run_setup().ok());
  AppState s = snapshot(*core());
  EXPECT_EQ(s.local.name, "Mac");
  EXPECT_EQ(s.local.os_label, "macOS");
  EXPECT_EQ(s.local.kind, "desktop");
  EXPECT_FALSE(s.power.battery.has_value());
  EXPECT_FALSE(s.launch_at_login);
}

TEST_F(LibSetup, StoredValuesReachTheSnapshot) {
  fakes.stored = Stored{"c-9", "tok", true, false};
  ASSERT_TRUE(run_setup().ok());
  AppState s = snapshot(*core());
  EXPECT_EQ(s.computer_id, "c-9");
  EXPECT_TRUE(s.skip_bluetooth_step);
  EXPECT_FALSE(s.menu_bar_icon);
  EXPECT_FALSE(app->has_tray("main"));
  // The token is checked in the stored values kept by the core, unlike the other fields, which are
  // checked in the snapshot.
  EXPECT_EQ(core()->stored.lock()->token, "tok");
}

TEST_F(LibSetup, ApiBaseFromTheEnvironmentOnlyWhenItIsAnAbsoluteUtf8Url) {
  // The fake parser looks only for a scheme and a host, so it would accept the address with the
  // 0xff byte. That row falls back only if setup itself refuses text that isn't UTF-8.
  struct Case {
    std::optional<std::string> value;
    std::string base;
  } cases[] = {
      {"https://agent.example.org:8443", "https://agent.example.org:8443"},
      {"", "https://api.example.test"},
      {"agent.example.org", "https://api.example.test"},
      {std::string("https://h\xff.example", 17), "https://api.example.test"},
      {std::nullopt, "https://api.example.test"},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<test::FakeShellApp>();
    a->data_dir = dir.path();
    FakeFacilities f;
    if (c.value) f.env["QMR_API_URL"] = *c.value;
    auto s = f.services();
    ASSERT_TRUE(setup(a, s).ok());
    EXPECT_EQ(a->try_state<Core>()->api_base, c.base) << c.value.value_or("(unset)");
    // The fixture's destructor clears only its own app, so each app made in the loop is cleared
    // here.
    a->clear_managed();
  }
}

TEST_F(LibSetup, RelaunchFlagHidesTheWindowOnlyWithTheMenuBarIcon) {
  // The presence of the variable decides, not its text: an empty value and an invalid byte hide
  // the window just as "1" does. In the last row the icon is off, so the window stays visible.
  struct Case {
    std::string value;
    bool menu_bar_icon;
    bool hidden;
  } cases[] = {{"1", true, true}, {"", true, true}, {"\xff", true, true}, {"1", false, false}};
  for (const auto& c : cases) {
    auto a = std::make_shared<test::FakeShellApp>();
    a->data_dir = dir.path();
    auto w = a->add_window("main");
    FakeFacilities f;
    f.env["QMR_RELAUNCH_HIDDEN"] = c.value;
    f.stored.menu_bar_icon = c.menu_bar_icon;
    auto s = f.services();
    ASSERT_TRUE(setup(a, s).ok());
    // Holds for the last row too: the flag is used up even when it hides nothing.
    EXPECT_EQ(f.env.count("QMR_RELAUNCH_HIDDEN"), 0u);
    EXPECT_EQ(w->visible, !c.hidden);
    EXPECT_EQ(a->has_tray("main"), c.menu_bar_icon);
    a->clear_managed();
  }
}

TEST_F(LibSetup, WithoutTheFlagNothingIsRemovedOrHidden) {
  ASSERT_TRUE(run_setup().ok());
  // rfind with position 0 can match only at the start, so npos means that the entry doesn't begin
  // with "unset".
  for (const auto& l : fakes.log) EXPECT_EQ(l.rfind("unset", 0), std::string::npos);
  // Setup doesn't even ask to show the window; it leaves it as it was created.
  EXPECT_TRUE(window->calls.empty());
}

TEST_F(LibSetup, TrayFailureEndsSetupBeforeAnyTask) {
  app->fail_tray = true;
  auto r = run_setup();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "icône impossible");
  EXPECT_EQ(std::count(fakes.log.begin(), fakes.log.end(), "tasks"), 0);
  // The core is already registered when the icon fails, so a failed setup doesn't mean an app
  // without a core.
  ASSERT_TRUE(core());
  EXPECT_EQ(app->events->count(), 1u);  // the first state went out before
}

TEST_F(LibSetup, NoDataDirectoryIsTheShellsError) {
  app->data_dir.reset();
  auto r = run_setup();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "dossier personnel introuvable");
  EXPECT_FALSE(core());
  // The directory is needed for the store path, so the error comes before the first logged call.
  EXPECT_TRUE(fakes.log.empty());
}

TEST_F(LibSetup, FatalFailures) {
  // The block runs in a child process, so http_fails is still false here when the next block
  // starts. The text is matched against the child's error output.
  EXPECT_DEATH(
      {
        fakes.http_fails = true;
        (void)run_setup();
      },
      "client HTTP");
  EXPECT_DEATH(
      {
        fakes.env["QMR_RELAUNCH_HIDDEN"] = "1";
        fakes.refuse_env_removal = true;
        (void)run_setup();
      },
      "QMR_RELAUNCH_HIDDEN");
}

TEST_F(LibSetup, WritesNoLogLine) {
  // Must exist before setup runs. An unusable address, a relaunch flag and a failed launch query
  // are all handled without a log line.
  test::LogCapture log;
  fakes.env["QMR_API_URL"] = "nonsense";
  fakes.env["QMR_RELAUNCH_HIDDEN"] = "1";
  app->launch->fail_query = true;
  ASSERT_TRUE(run_setup().ok());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace qmr
