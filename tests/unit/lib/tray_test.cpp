// The menu-bar icon, its menu and the window and application events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_shell.hpp"
#include "lib/agent.hpp"

namespace qmr {
namespace {

using ::testing::ElementsAre;

// Calls the tray, window and application handlers directly. The core isn't registered here, so
// tests that need it first call app->manage(fx.core).
class LibTray : public ::testing::Test {
 protected:
  LibTray() { window = app->add_window("main"); }
  test::CoreFixture fx;
  std::shared_ptr<test::FakeShellApp> app = std::make_shared<test::FakeShellApp>();
  std::shared_ptr<test::FakeWindow> window;
};

TEST_F(LibTray, EnsureTrayBuildsOneIconWithTheThreeItems) {
  ASSERT_TRUE(ensure_tray(*app).ok());
  // The second call has to find the icon built by the first one, so the count stays at 1.
  ASSERT_TRUE(ensure_tray(*app).ok());
  EXPECT_EQ(app->tray_builds, 1);
  const shell::TraySpec& spec = app->trays.at("main");
  EXPECT_EQ(spec.id, "main");
  EXPECT_EQ(spec.tooltip, "Quillmere");
  EXPECT_TRUE(spec.menu_on_left_click);
  EXPECT_FALSE(spec.icon_as_template);
  EXPECT_TRUE(spec.on_menu != nullptr);
  std::vector<std::string> items;
  for (const auto& i : spec.menu) {
    // The id before the equals sign is what on_tray_menu compares; the French text is only shown.
    items.push_back(i.id + "=" + i.text);
    EXPECT_TRUE(i.enabled);
    EXPECT_FALSE(i.accelerator.has_value());
  }
  EXPECT_THAT(items, ElementsAre("lock=Verrouiller maintenant", "open=Ouvrir Quillmere", "quit=Quitter"));
}

TEST_F(LibTray, TrayImageIsA44x44RgbaPng) {
  ASSERT_TRUE(ensure_tray(*app).ok());
  const auto& png = app->trays.at("main").png;
  // Signature, then IHDR: width, height, 8 bits per channel, colour type 6
  // (RGBA: the glyph in its halo, coverage in alpha), not interlaced.
  ASSERT_GT(png.size(), 29u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  // PNG stores the width and height as big-endian 32-bit numbers at offsets 16 and 20. A value of
  // 44 fits in the last byte of each, at 19 and 23.
  EXPECT_EQ(png[19], 44);
  EXPECT_EQ(png[23], 44);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
  EXPECT_EQ(png[28], 0);
}

TEST_F(LibTray, EnsureTrayReportsTheShellsError) {
  app->fail_tray = true;
  auto r = ensure_tray(*app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "icône impossible");
  EXPECT_FALSE(app->has_tray("main"));
}

TEST_F(LibTray, MenuIdsAreComparedByteForByte) {
  app->manage(fx.core);
  // Each entry differs from a real id by case, a space, a letter or a line break. "Quitter" is the
  // label of an item and not its id.
  for (const char* id : {"LOCK", "lock ", " lock", "loc", "locks", "Open", "quit\n", "", "Quitter"}) {
    on_tray_menu(*app, {id});
  }
  EXPECT_EQ(fx.session->lock_calls, 0);
  EXPECT_TRUE(window->calls.empty());
  EXPECT_TRUE(app->exit_requests.empty());
}

TEST_F(LibTray, LockFromTheMenuHasNoRepeatGuard) {
  app->manage(fx.core);
  test::LogCapture log;
  on_tray_menu(*app, {"lock"});
  on_tray_menu(*app, {"lock"});
  EXPECT_EQ(fx.session->lock_calls, 2);

  // A menu click has no one to answer, so a failed lock shows up only as a log line.
  fx.session->lock_result = 5;
  on_tray_menu(*app, {"lock"});
  EXPECT_THAT(log.lines(), ::testing::Contains("[tray] verrouillage impossible : SACLockScreenImmediate a renvoyé 5"));
}

TEST_F(LibTray, LockWithoutCoreDoesNothing) {
  test::LogCapture log;
  // No core was registered, so there is no session to reach, and this is not reported as an error.
  on_tray_menu(*app, {"lock"});
  EXPECT_EQ(fx.session->lock_calls, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LibTray, OpenShowsUnminimisesAndFocusesEvenWhenEachFails) {
  window->visible = false;
  window->minimized = true;
  on_tray_menu(*app, {"open"});
  EXPECT_THAT(window->calls, ElementsAre("show", "unminimize", "focus"));
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);

  window->calls.clear();
  // The fake still records each call when it fails, so the full list proves that a failed step
  // doesn't stop the next ones.
  window->fail_ops = true;
  on_tray_menu(*app, {"open"});
  EXPECT_THAT(window->calls, ElementsAre("show", "unminimize", "focus"));
}

TEST_F(LibTray, OpenIgnoresAMissingOrForeignWindow) {
  // A window with the right label but no webview is treated like a missing one.
  window->webview = false;
  show_main_window(*app);
  EXPECT_TRUE(window->calls.empty());
  app->windows.clear();
  show_main_window(*app);  // nothing to show, nothing breaks
}

TEST_F(LibTray, QuitAsksTheLoopForStatusZero) {
  on_tray_menu(*app, {"quit"});
  EXPECT_THAT(app->exit_requests, ElementsAre(0));
  // The handler only asks for the exit and doesn't run the cleanup itself.
  EXPECT_EQ(app->cleanups, 0);
}

TEST_F(LibTray, QuitEndsTheProcessWhenTheLoopIsGone) {
  EXPECT_EXIT(
      {
        app->fail_exit = true;
        on_tray_menu(*app, {"quit"});
        std::_Exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LibTray, CloseHidesWhileTheMenuBarIconIsOn) {
  // In the last row the state says that the icon is on, but the app has no core to read it from,
  // so the window closes normally.
  struct Case {
    bool registered;
    bool menu_bar_icon;
    bool prevented;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    auto a = std::make_shared<test::FakeShellApp>();
    auto w = a->add_window("main");
    test::CoreFixture f;
    write_state(*f.core, [&](AppState& s) { s.menu_bar_icon = c.menu_bar_icon; });
    if (c.registered) a->manage(f.core);
    shell::WindowEvent ev(shell::WindowEventKind::CloseRequested);
    on_window_event(*w, ev);
    EXPECT_EQ(ev.close_prevented(), c.prevented);
    EXPECT_EQ(w->visible, !c.prevented);
  }
}

TEST_F(LibTray, OtherWindowEventsAreIgnored) {
  app->manage(fx.core);
  for (auto kind : {shell::WindowEventKind::Destroyed, shell::WindowEventKind::Focused, shell::WindowEventKind::Other}) {
    shell::WindowEvent ev(kind);
    on_window_event(*window, ev);
    EXPECT_FALSE(ev.close_prevented());
  }
  EXPECT_TRUE(window->calls.empty());
}

TEST_F(LibTray, HideFailureOnCloseIsIgnored) {
  app->manage(fx.core);
  window->fail_ops = true;
  shell::WindowEvent ev(shell::WindowEventKind::CloseRequested);
  on_window_event(*window, ev);
  // The close is held back even though hiding failed, so the window stays open.
  EXPECT_TRUE(ev.close_prevented());
  EXPECT_THAT(window->calls, ElementsAre("hide"));
}

TEST_F(LibTray, ReopenShowsTheWindowAndExitIsNeverPrevented) {
  shell::AppEvent reopen(shell::AppEventKind::Reopen);
  on_app_event(*app, reopen);
  EXPECT_THAT(window->calls, ElementsAre("show", "unminimize", "focus"));

  for (auto kind : {shell::AppEventKind::ExitRequested, shell::AppEventKind::Exit, shell::AppEventKind::Ready}) {
    shell::AppEvent ev(kind);
    on_app_event(*app, ev);
    EXPECT_FALSE(ev.exit_prevented());
  }
  // Still the three calls from Reopen, so none of the other events touched the window.
  EXPECT_EQ(window->calls.size(), 3u);
}

}  // namespace
}  // namespace qmr
