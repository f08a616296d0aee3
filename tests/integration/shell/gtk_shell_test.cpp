// The real shell under Xvfb: the order of start-up, exit codes, window and
// tray operations, the data directory, and the restart's hand-over.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_support.hpp"
#include "icons/icons.hpp"
#include "platform/shell/gtk_shell.hpp"

namespace qmr::shell {
namespace {

ShellConfig config(const std::string& id) {
  ShellConfig c;
  c.identifier = id;
  c.product_name = "Quillmere";
  WindowConfig w;
  w.title = "Quillmere test";
  c.windows.push_back(w);
  c.assets = [](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
    if (path != "/index.html") return std::nullopt;
    std::string page = "<!doctype html><title>t</title><p>page</p>";
    return std::vector<std::uint8_t>(page.begin(), page.end());
  };
  c.permissions.allows = [](std::string_view, std::string_view) { return false; };
  c.permissions.url_in_scope = [](std::string_view) { return false; };
  return c;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where a tray host finds the icon the indicator names in its icon theme
// path: the file, and whether GTK takes it as symbolic (recoloured).
std::pair<std::string, bool> host_lookup(const std::filesystem::path& theme_path, GtkIconLookupFlags flags) {
  GtkIconTheme* theme = gtk_icon_theme_new();
  const gchar* path[] = {theme_path.c_str()};
  gtk_icon_theme_set_search_path(theme, path, 1);
  std::pair<std::string, bool> found;
  if (GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, "tray-main-symbolic", 22, flags)) {
    found = {gtk_icon_info_get_filename(info), gtk_icon_info_is_symbolic(info) != FALSE};
    g_object_unref(info);
  }
  g_object_unref(theme);
  return found;
}

std::string kind_name(AppEventKind k) {
  switch (k) {
    case AppEventKind::Ready: return "ready";
    case AppEventKind::Reopen: return "reopen";
    case AppEventKind::ExitRequested: return "exit-requested";
    case AppEventKind::Exit: return "exit";
  }
  return "?";
}

TEST(ShellGtk, SetupRunsAfterTheWindowAndTheLoopEndsWithTheRequestedCode) {
  std::vector<std::string> order;
  Builder b;
  b.setup([&](const std::shared_ptr<App>& app) -> Result<void> {
    order.push_back(app->get_window("main") ? "setup(window)" : "setup(no window)");
    return success();
  });
  auto shell = b.build(config("test.quillmere.exitcode"));
  ASSERT_TRUE(shell.ok());
  int code = shell.value()->run([&](App& app, AppEvent& ev) {
    order.push_back(kind_name(ev.kind()) + (ev.code() ? "(" + std::to_string(*ev.code()) + ")" : ""));
    if (ev.kind() == AppEventKind::Ready) {
      EXPECT_TRUE(app.exit(7).ok());
    }
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(order, (std::vector<std::string>{"setup(window)", "ready", "exit-requested(7)", "exit(7)"}));
}

TEST(ShellGtk, WindowTrayAndDataDirectory) {
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  // Icons from an earlier run must not stand in for the ones this run writes.
  auto tray_dir = std::filesystem::path(g_get_user_runtime_dir()) / "test.quillmere.window";
  std::filesystem::remove_all(tray_dir);
  Builder b;
  std::vector<std::string> seen;
  b.setup([&](const std::shared_ptr<App>& app) -> Result<void> {
    auto data = app->app_data_dir();
    EXPECT_TRUE(data.ok());
    if (data.ok()) {
      EXPECT_EQ(data.value(), dir.path() / "test.quillmere.window");
    }

    auto w = app->get_window("main");
    EXPECT_TRUE(w);
    EXPECT_FALSE(app->get_window("other"));
    if (w) {
      EXPECT_TRUE(w->hide().ok());
      EXPECT_EQ(w->is_visible().value(), false);
      EXPECT_TRUE(w->show().ok());
      EXPECT_TRUE(w->unminimize().ok());
      EXPECT_TRUE(w->set_focus().ok());
      EXPECT_EQ(w->is_visible().value(), true);
    }

    TraySpec bad;
    bad.id = "main";
    bad.png = {1, 2, 3};
    EXPECT_FALSE(app->build_tray(bad).ok());
    EXPECT_FALSE(app->has_tray("main"));

    TraySpec good;
    good.id = "main";
    auto png = tray_icon_png();
    good.png.assign(png.begin(), png.end());
    good.menu = {{"quit", "Quitter", true, std::nullopt}};
    EXPECT_TRUE(app->build_tray(good).ok());
    EXPECT_TRUE(app->has_tray("main"));
    // The indicator's icon theme path, ours alone: the symbolic image that it
    // names, and the given PNG as that image's regular variant.
    auto symbolic = host_lookup(tray_dir, GtkIconLookupFlags(0));
    EXPECT_EQ(symbolic.first, (tray_dir / "tray-main-symbolic.svg").string());
    EXPECT_TRUE(symbolic.second);
    EXPECT_EQ(host_lookup(tray_dir, GTK_ICON_LOOKUP_FORCE_REGULAR).first, (tray_dir / "tray-main.png").string());
    auto svg = tray_icon_symbolic_svg();
    EXPECT_EQ(file_bytes(tray_dir / "tray-main-symbolic.svg"), std::vector<std::uint8_t>(svg.begin(), svg.end()));
    EXPECT_EQ(file_bytes(tray_dir / "tray-main.png"), good.png);
    for (const char* f : {"", "tray-main-symbolic.svg", "tray-main.png"}) {
      struct stat st {};
      EXPECT_EQ(::stat((tray_dir / f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 0077, 0u) << "readable by others: " << (tray_dir / f);
    }
    app->remove_tray("main");
    EXPECT_FALSE(app->has_tray("main"));
    app->remove_tray("main");  // nothing left to remove
    seen.push_back("setup");
    return success();
  });
  auto shell = b.build(config("test.quillmere.window"));
  ASSERT_TRUE(shell.ok());
  int code = shell.value()->run([&](App& app, AppEvent& ev) {
    if (ev.kind() == AppEventKind::Ready) (void)app.exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, std::vector<std::string>{"setup"});
}

TEST(ShellGtk, EmitFromAnyThreadAndExitFromAnotherThread) {
  Builder b;
  std::thread worker;
  b.setup([&](const std::shared_ptr<App>& app) -> Result<void> {
    worker = std::thread([app] {
      // No page listens yet: the emit is accepted and goes nowhere.
      EXPECT_TRUE(app->emit("app-state", "{\"loaded\":false}").ok());
      EXPECT_TRUE(app->exit(3).ok());
    });
    return success();
  });
  auto shell = b.build(config("test.quillmere.threads"));
  ASSERT_TRUE(shell.ok());
  int code = shell.value()->run([](App&, AppEvent&) {});
  worker.join();
  EXPECT_EQ(code, 3);
}

// The WebKit helper processes of one kind ("WebKitWebProces",
// "WebKitNetworkPr") that are children of this test process.
int helper_processes(std::string_view kind) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && line.substr(open + 1, close - open - 1).rfind(kind, 0) == 0 && state != "Z") ++n;
  }
  return n;
}
int web_processes() { return helper_processes("WebKitWebProces"); }
int network_processes() { return helper_processes("WebKitNetworkPr"); }

// A window hidden for longer than the release delay lets its page and web
// process go, and the network process with them (no other view is left);
// shown again, it loads the page anew. Hidden for less, it keeps them.
TEST(ShellGtk, AWindowHiddenLongEnoughLetsItsWebProcessGo) {
  ShellConfig c = config("test.quillmere.release");
  auto loads = std::make_shared<std::atomic<int>>(0);
  c.assets = [loads](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
    if (path != "/index.html") return std::nullopt;
    ++*loads;
    std::string page = "<!doctype html><title>t</title><p>page</p>";
    return std::vector<std::uint8_t>(page.begin(), page.end());
  };
  c.release_hidden_view_after = std::chrono::milliseconds(300);

  struct Script {
    std::shared_ptr<App> app;
    std::shared_ptr<std::atomic<int>> loads;
    std::vector<std::string> seen;
    int step = 0;
    int ticks = 0;  // 20 ms each
    int networks = 0;  // this one's and those of the shells of earlier tests
  } script;
  script.loads = loads;
  Builder b;
  b.setup([&](const std::shared_ptr<App>& app) -> Result<void> {
    script.app = app;
    return success();
  });
  auto shell = b.build(c);
  ASSERT_TRUE(shell.ok());
  g_timeout_add(20, +[](gpointer p) -> gboolean {
    auto& s = *static_cast<Script*>(p);
    if (!s.app) return G_SOURCE_CONTINUE;
    auto w = s.app->get_window("main");
    ++s.ticks;
    auto next = [&](std::string what) {
      s.seen.push_back(std::move(what));
      ++s.step;
      s.ticks = 0;
    };
    switch (s.step) {
      case 0:  // the page loaded
        if (*s.loads == 1 && web_processes() == 1 && (s.networks = network_processes()) > 0) next("loaded");
        break;
      case 1:  // hidden for less than the delay: nothing goes
        if (s.ticks == 1) (void)w->hide();
        if (s.ticks == 5) {
          (void)w->show();
          next(web_processes() == 1 && *s.loads == 1 ? "kept" : "reloaded too soon");
        }
        break;
      case 2:  // hidden for longer: the web process goes
        if (s.ticks == 1) (void)w->hide();
        if (s.ticks > 1 && web_processes() == 0 && network_processes() == s.networks - 1) {
          // Nothing to deliver to while the page is gone, and nothing breaks.
          if (!s.app->emit("app-state", "{\"loaded\":true}").ok()) s.seen.push_back("emit refused");
          next("released");
        }
        break;
      case 3:  // shown: the page loads again
        if (s.ticks == 1) (void)w->show();
        if (*s.loads == 2 && web_processes() == 1 && network_processes() == s.networks) next("loaded again");
        break;
      default:
        (void)s.app->exit(0);
        return G_SOURCE_REMOVE;
    }
    if (s.ticks > 500) {
      s.seen.push_back("stuck at step " + std::to_string(s.step));
      (void)s.app->exit(1);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, &script);
  int code = shell.value()->run([](App&, AppEvent&) {});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(script.seen, (std::vector<std::string>{"loaded", "kept", "released", "loaded again"}));
}

TEST(ShellGtk, RestartHandsOverAfterTheLoopAndTheCleanUp) {
  // GTK has threads running: the child must start afresh, not fork them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Builder b;
        std::shared_ptr<App> keep;
        std::atomic<bool> exit_seen{false};
        b.relaunch([&]() -> Result<void> {
          // The loop has ended, the Exit event went out, the icons are gone.
          if (!exit_seen || keep->has_tray("main")) std::_Exit(43);
          std::_Exit(42);
        });
        b.setup([&](const std::shared_ptr<App>& app) -> Result<void> {
          keep = app;
          TraySpec t;
          t.id = "main";
          auto png = tray_icon_png();
          t.png.assign(png.begin(), png.end());
          if (!app->build_tray(t).ok()) std::_Exit(44);
          std::thread([app] { app->restart(); }).detach();
          return success();
        });
        auto shell = b.build(config("test.quillmere.restart"));
        shell.value()->run([&](App&, AppEvent& ev) {
          if (ev.kind() == AppEventKind::Exit) exit_seen = true;
        });
        std::_Exit(45);
      },
      ::testing::ExitedWithCode(42), "");
}

TEST(ShellGtk, SetupErrorEndsTheProcessWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Builder b;
        b.setup([](const std::shared_ptr<App>&) -> Result<void> { return fail("pas de dossier"); });
        auto shell = b.build(config("test.quillmere.setupfail"));
        shell.value()->run([](App&, AppEvent&) {});
      },
      "Failed to setup app: error encountered during setup hook: pas de dossier");
}

TEST(ShellGtk, BuildRefusesABadIdentifier) {
  Builder b;
  auto shell = b.build(config("not an id"));
  EXPECT_FALSE(shell.ok());
}

}  // namespace
}  // namespace qmr::shell
