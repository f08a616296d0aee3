// The page's commands against a fake shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fakes/fake_shell.hpp"
#include "lib/agent.hpp"

namespace qmr {
namespace {

using test::Answer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds the parts of one invocation: a core with fake facilities, a fake app and the services
// given to dispatch_command. The core isn't known to the app until register_core() runs, so a test
// can also exercise the commands without it.
class LibCommands : public ::testing::Test {
 protected:
  // The default removal succeeds at once. Tests that care about the removal assign their own
  // function before they dispatch.
  LibCommands() { services.remove_phone = [](std::shared_ptr<Core>, std::string) -> rt::Task<Result<void>> {
      co_return success();
    }; }

  // Runs one immediate command and gives its answer.
  Answer call(const std::string& name, shell::Json args = shell::Json::object(), bool* handled = nullptr) {
    Answer a;
    shell::Invoke inv;
    inv.command = name;
    inv.args = std::move(args);
    inv.app = app;
    inv.window_label = "main";
    inv.respond = a.responder();
    // The answer is handed back as soon as dispatch returns, so this helper suits only commands
    // that answer before that. The remove_phone tests build their own Invoke around a promise
    // instead.
    bool h = dispatch_command(inv, services);
    if (handled) *handled = h;
    return a;
  }

  void register_core() { app->manage(fx.core); }
  // Reads the file again rather than core->stored, so a check on it proves that the value reached
  // the disk.
  Stored stored_on_disk() { return load_stored(fx.core->store_path); }

  test::CoreFixture fx;
  std::shared_ptr<test::FakeShellApp> app = std::make_shared<test::FakeShellApp>();
  CommandServices services;
};

TEST_F(LibCommands, NamesMatchExactlyOrAreNotHandled) {
  // With the core in place, a missing core can't be the reason why a name goes unanswered.
  register_core();
  for (const char* name : {"GET_STATE", "get_state ", " get_state", "get-state", "Lock_screen", "", "plugin:event|listen",
                           "set_menu_bar_icons"}) {
    // Starts as true, so the check below passes only if call() wrote a false result from the
    // dispatch.
    bool handled = true;
    Answer a = call(name, shell::Json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(a.answered) << name;
  }
}

TEST_F(LibCommands, EveryCommandNeedsTheRegisteredCore) {
  for (const char* name : {"get_state", "lock_screen", "set_menu_bar_icon", "set_launch_at_login",
                           "skip_bluetooth_step", "open_bluetooth_settings"}) {
    // Every name gets a valid `enabled`, so an argument error can't hide the missing core for the
    // commands that read it.
    Answer a = call(name, {{"enabled", true}});
    ASSERT_TRUE(a.answered) << name;
    EXPECT_FALSE(a.ok) << name;
    // An error is answered as a JSON string. Parsing it removes the quotes and escapes before the
    // text is compared.
    auto text = shell::Json::parse(a.json).get<std::string>();
    EXPECT_THAT(text, StartsWith("state not managed for field `core`")) << name;
    EXPECT_THAT(text, HasSubstr(name));
  }
  // The refusal has to come before any effect: no lock, no icon, no opened address and no
  // published state.
  EXPECT_EQ(fx.session->lock_calls, 0);
  EXPECT_EQ(app->tray_builds, 0);
  EXPECT_TRUE(app->url_opener->opened.empty());
  EXPECT_EQ(fx.app->count(), 0u);
}

TEST_F(LibCommands, GetStateAnswersTheSnapshotJson) {
  register_core();
  write_state(*fx.core, [](AppState& s) {
    s.computer_id = "c-1";
    // The quotes in the name force escaping. The expected text comes from the same serializer, so
    // this checks which snapshot is sent and not the JSON layout itself.
    s.local.name = "Poste \"A\"";
  });
  Answer a = call("get_state");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.json, serialize_app_state(snapshot(*fx.core)).value());
}

TEST_F(LibCommands, EnabledArgumentErrorsChangeNothing) {
  register_core();
  // No value is coerced: 1 and "true" are type errors. A null value counts as present with the
  // wrong type, while `Enabled` counts as missing because keys are case-sensitive.
  struct Case {
    shell::Json args;
    std::string error;
  } cases[] = {
      {shell::Json::object(),
       "invalid args `enabled` for command `set_menu_bar_icon`: command set_menu_bar_icon missing required key enabled"},
      {{{"enabled", 1}},
       "invalid args `enabled` for command `set_menu_bar_icon`: invalid type: integer `1`, expected a boolean"},
      {{{"enabled", "true"}},
       "invalid args `enabled` for command `set_menu_bar_icon`: invalid type: string \"true\", expected a boolean"},
      {{{"enabled", nullptr}},
       "invalid args `enabled` for command `set_menu_bar_icon`: invalid type: null, expected a boolean"},
      {{{"Enabled", true}},
       "invalid args `enabled` for command `set_menu_bar_icon`: command set_menu_bar_icon missing required key enabled"},
  };
  for (const auto& c : cases) {
    Answer a = call("set_menu_bar_icon", c.args);
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(shell::Json::parse(a.json).get<std::string>(), c.error);
  }
  // Checked once after the loop, so a side effect from any one of the five cases shows up here.
  EXPECT_EQ(app->tray_builds, 0);
  EXPECT_EQ(app->tray_removals, 0);
  EXPECT_FALSE(std::filesystem::exists(fx.core->store_path));
  EXPECT_EQ(fx.app->count(), 0u);
  EXPECT_TRUE(app->launch->calls.empty());

  // 0 isn't read as false either, and the message names the command that was called.
  Answer b = call("set_launch_at_login", {{"enabled", 0}});
  EXPECT_EQ(shell::Json::parse(b.json).get<std::string>(),
            "invalid args `enabled` for command `set_launch_at_login`: invalid type: integer `0`, expected a boolean");
  EXPECT_TRUE(app->launch->calls.empty());
}

TEST_F(LibCommands, MenuBarIconOnKeepsAnExistingIconAndStillStoresAndPublishes) {
  register_core();
  // Brings tray_builds to 1 before the command runs, so a count still at 1 afterwards means that
  // the existing icon was kept.
  ASSERT_TRUE(ensure_tray(*app).ok());
  write_state(*fx.core, [](AppState& s) { s.menu_bar_icon = false; });
  // Taken after the preparation, so the later comparison counts only what the command publishes.
  size_t emits = fx.app->count();

  Answer a = call("set_menu_bar_icon", {{"enabled", true}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(app->tray_builds, 1);
  EXPECT_TRUE(stored_on_disk().menu_bar_icon);
  EXPECT_TRUE(snapshot(*fx.core).menu_bar_icon);
  EXPECT_EQ(fx.app->count(), emits + 1);
}

TEST_F(LibCommands, MenuBarIconOffRemovesAndStoresFalse) {
  register_core();
  Answer a = call("set_menu_bar_icon", {{"enabled", false}});
  EXPECT_EQ(a.json, "null");
  // No icon was built in this test, yet the removal is still requested, and the preference is
  // stored and published as well.
  EXPECT_EQ(app->tray_removals, 1);
  EXPECT_FALSE(stored_on_disk().menu_bar_icon);
  EXPECT_FALSE(snapshot(*fx.core).menu_bar_icon);
  ASSERT_EQ(fx.app->count(), 1u);
  EXPECT_THAT(fx.app->payloads().back(), HasSubstr("\"menuBarIcon\":false"));
}

TEST_F(LibCommands, MenuBarIconFailureLeavesPreferenceAlone) {
  register_core();
  write_state(*fx.core, [](AppState& s) { s.menu_bar_icon = false; });
  // The preference lives both in the published state and in the stored values. Both start at
  // false, so a write to either one before the icon is built would be seen.
  fx.core->stored.lock()->menu_bar_icon = false;
  size_t emits = fx.app->count();
  app->fail_tray = true;

  Answer a = call("set_menu_bar_icon", {{"enabled", true}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(shell::Json::parse(a.json).get<std::string>(), "icône impossible");
  EXPECT_FALSE(fx.core->stored.lock()->menu_bar_icon);
  // The file was never written in this test, so its absence shows that the failed command saved
  // nothing.
  EXPECT_FALSE(std::filesystem::exists(fx.core->store_path));
  EXPECT_FALSE(snapshot(*fx.core).menu_bar_icon);
  EXPECT_EQ(fx.app->count(), emits);
}

TEST_F(LibCommands, LaunchAtLoginPublishesWhatTheSystemReports) {
  struct Case {
    bool enabled;
    bool fail_switch;
    bool fail_query;
    bool system_after;  // what is_enabled answers when it works
    bool ok;
    std::optional<bool> published;
  } cases[] = {
      {true, false, false, true, true, true},
      {false, false, false, false, true, false},
      {true, false, true, false, true, true},     // query fails: the requested value
      {false, false, true, true, true, false},
      {true, true, false, false, false, std::nullopt},  // enable fails: nothing published
  };
  for (const auto& c : cases) {
    // A new core and app for each row, so the publish count starts at 0 and no launch setting
    // carries over.
    test::CoreFixture f;
    auto a = std::make_shared<test::FakeShellApp>();
    a->manage(f.core);
    a->launch->fail_switch = c.fail_switch;
    a->launch->fail_query = c.fail_query;
    // Starts opposite to the request, so the result can't be right by chance. In the third row the
    // fake starts at false and the query fails, so the published true can only come from the
    // requested value.
    a->launch->enabled = !c.enabled;
    Answer ans;
    shell::Invoke inv;
    inv.command = "set_launch_at_login";
    inv.args = {{"enabled", c.enabled}};
    inv.app = a;
    inv.respond = ans.responder();
    ASSERT_TRUE(dispatch_command(inv, services));
    EXPECT_EQ(ans.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(shell::Json::parse(ans.json).get<std::string>(), "autostart: écriture refusée");
      EXPECT_EQ(f.app->count(), 0u);
      // Leaves before the checks below, because `published` is empty in the failing row and must
      // not be dereferenced.
      continue;
    }
    EXPECT_EQ(ans.json, "null");
    ASSERT_EQ(f.app->count(), 1u);
    EXPECT_EQ(snapshot(*f.core).launch_at_login, *c.published);
    EXPECT_FALSE(std::filesystem::exists(f.core->store_path));  // not a stored preference
  }
}

TEST_F(LibCommands, SkipBluetoothStepWritesEveryTime) {
  register_core();
  for (int i = 0; i < 2; ++i) {
    // Without the file, the second round passes only if the command writes again although the flag
    // is already true.
    std::filesystem::remove(fx.core->store_path);
    Answer a = call("skip_bluetooth_step");
    EXPECT_EQ(a.json, "null");
    EXPECT_TRUE(stored_on_disk().skip_bluetooth_step);
  }
  EXPECT_TRUE(snapshot(*fx.core).skip_bluetooth_step);
  EXPECT_EQ(fx.app->count(), 2u);
}

TEST_F(LibCommands, BluetoothSettingsAddressFollowsTheStatus) {
  register_core();
  struct Case {
    BluetoothStatus status;
    std::string_view url;
  } cases[] = {
      {BluetoothStatus::Denied, kBluetoothPrivacyUrl}, {BluetoothStatus::Off, kBluetoothSettingsUrl},
      {BluetoothStatus::On, kBluetoothSettingsUrl},    {BluetoothStatus::Idle, kBluetoothSettingsUrl},
      {BluetoothStatus::Waiting, kBluetoothSettingsUrl},
  };
  for (const auto& c : cases) {
    // Only Denied leads to the privacy address; the other four statuses share the general settings
    // address.
    write_state(*fx.core, [&](AppState& s) { s.bluetooth.status = c.status; });
    Answer a = call("open_bluetooth_settings");
    EXPECT_EQ(a.json, "null");
    // Stops the test on an empty list, since back() needs at least one element.
    ASSERT_FALSE(app->url_opener->opened.empty());
    EXPECT_EQ(app->url_opener->opened.back(), c.url);
  }
  // The loop left the status at Waiting, so the address named in the error is the general settings
  // one.
  app->url_opener->fail_open = true;
  Answer a = call("open_bluetooth_settings");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(shell::Json::parse(a.json).get<std::string>(), "aucun programme pour ouvrir " + std::string(kBluetoothSettingsUrl));
}

TEST_F(LibCommands, LockScreenHasNoRepeatGuard) {
  register_core();
  // The second call has to reach the session control too, which gives the count of 2 below.
  EXPECT_EQ(call("lock_screen").json, "null");
  EXPECT_EQ(call("lock_screen").json, "null");
  EXPECT_EQ(fx.session->lock_calls, 2);
  EXPECT_TRUE(snapshot(*fx.core).session_locked);

  // A non-zero result from the session is a failure, and the number is carried into the message.
  fx.session->lock_result = 7;
  Answer a = call("lock_screen");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(shell::Json::parse(a.json).get<std::string>(), "SACLockScreenImmediate a renvoyé 7");
}

TEST_F(LibCommands, RemovePhoneAnswersFromItsTask) {
  register_core();
  // The gate keeps the removal unfinished until the test opens it, which makes "not answered yet"
  // a certain state and not a matter of timing.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  std::promise<std::string> seen_id;
  // A coroutine lambda keeps its captures in the closure object, not in its frame. This function
  // must therefore stay in place until the removal has ended.
  services.remove_phone = [&, gate](std::shared_ptr<Core>, std::string id) -> rt::Task<Result<void>> {
    seen_id.set_value(id);
    // gate.wait() blocks its thread, so it goes through rt::run_blocking instead of being called
    // directly in the coroutine. The future is copied into the lambda, which then needs nothing
    // from the enclosing frame.
    auto wait = [gate] {
      gate.wait();
      return 0;
    };
    (void)co_await rt::run_blocking(wait);
    co_return fail("réponse HTTP 500");
  };
  // A promise takes one value only, so a second answer to the same invocation would throw in
  // set_value.
  std::promise<std::pair<bool, std::string>> answer;
  shell::Invoke inv;
  inv.command = "remove_phone";
  inv.args = {{"phoneId", "p/1"}};
  inv.app = app;
  inv.respond = shell::Responder([&](bool ok, std::string json) { answer.set_value({ok, json}); });
  auto answered = answer.get_future();

  ASSERT_TRUE(dispatch_command(inv, services));
  // Handed over before the removal is done.
  EXPECT_EQ(seen_id.get_future().get(), "p/1");
  // Seeing the id proves that the removal has started, and the closed gate proves that it can't
  // have ended, so a zero wait is enough.
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release->set_value();
  // The ten seconds are only an upper limit: a lost answer fails the test instead of blocking it.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [ok, json] = answered.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(shell::Json::parse(json).get<std::string>(), "réponse HTTP 500");
}

TEST_F(LibCommands, RemovePhoneArgumentErrorNeverCallsTheServer) {
  register_core();
  bool called = false;
  services.remove_phone = [&](std::shared_ptr<Core>, std::string) -> rt::Task<Result<void>> {
    called = true;
    co_return success();
  };
  // One call lacks the key and the other gives a number. The endings of the two messages differ,
  // so only their common start is compared.
  for (shell::Json args : {shell::Json::object(), shell::Json{{"phoneId", 12}}}) {
    // Made anew for each round because a promise can be fulfilled only once.
    std::promise<std::string> answer;
    shell::Invoke inv;
    inv.command = "remove_phone";
    inv.args = args;
    inv.app = app;
    inv.respond = shell::Responder([&](bool, std::string json) { answer.set_value(json); });
    auto f = answer.get_future();
    ASSERT_TRUE(dispatch_command(inv, services));
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THAT(shell::Json::parse(f.get()).get<std::string>(),
                StartsWith("invalid args `phoneId` for command `remove_phone`: "));
  }
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qmr
