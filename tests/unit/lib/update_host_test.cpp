// What the update loop learns from the shell.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fakes/fake_shell.hpp"
#include "lib/update_host.hpp"

namespace qmr {
namespace {

// A plain coroutine: its arguments live in its frame, unlike a lambda's captures.
rt::Task<void> ask_into(std::shared_ptr<UpdateHost> host, std::shared_ptr<std::promise<WindowVisibility>> answer) {
  // Both pointers are passed by value, so the frame keeps the host and the promise alive while the
  // query is suspended.
  answer->set_value(co_await host->main_window_visibility());
}

// Turns the asynchronous query into a plain call: the coroutine is spawned, and its result comes
// back through a promise that this thread waits on.
WindowVisibility ask(const std::shared_ptr<UpdateHost>& host) {
  auto answer = std::make_shared<std::promise<WindowVisibility>>();
  auto f = answer->get_future();
  rt::spawn(ask_into(host, answer));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return f.get();
}

TEST(LibUpdateHost, WindowVisibilityAsTheLoopNeedsIt) {
  // A window that doesn't exist and one without a webview both count as missing. A failed query
  // has its own value, so it isn't mistaken for a hidden window.
  struct Case {
    bool exists;
    bool webview;
    bool visible;
    bool fails;
    WindowVisibility expected;
  } cases[] = {
      {true, true, true, false, WindowVisibility::visible},
      {true, true, false, false, WindowVisibility::hidden},
      {false, true, true, false, WindowVisibility::missing},
      {true, false, true, false, WindowVisibility::missing},
      {true, true, true, true, WindowVisibility::query_failed},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<test::FakeShellApp>();
    if (c.exists) {
      auto w = app->add_window("main");
      w->webview = c.webview;
      w->visible = c.visible;
      w->fail_ops = c.fails;
    }
    // Held by a shared_ptr because the spawned coroutine takes a share of the host.
    auto host = std::make_shared<ShellUpdateHost>(app, update::UpdaterConfig{});
    EXPECT_EQ(ask(host), c.expected);
  }
}

TEST(LibUpdateHost, ConfigCarriesTheManifestPartAndRestartGoesToTheShell) {
  auto app = std::make_shared<test::FakeShellApp>();
  update::UpdaterConfig base;
  // The {{target}} placeholder has to come through unchanged, since the settings are compared as
  // raw text.
  base.settings_json = R"({"endpoints":["https://dl.example/desktop/{{target}}/latest.json"],"pubkey":"k"})";
  base.current_version = "0.1.0";
  ShellUpdateHost host(app, base);
  auto c = host.updater_config();
  EXPECT_EQ(c.settings_json, base.settings_json);
  EXPECT_EQ(c.current_version, "0.1.0");
  // The host only forwards the request: the fake app counts it, and the test process goes on.
  host.restart();
  EXPECT_EQ(app->restarts, 1);
}

}  // namespace
}  // namespace qmr
