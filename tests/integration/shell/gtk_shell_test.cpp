// The real shell under Xvfb: the order of start-up, exit codes, window and
// tray operations, the data directory, and the restart's hand-over.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
#include "platform/shell/window_host.hpp"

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

// The processes below this one whose name starts with `kind`: the windows'
// processes (this executable again) and WebKit's ("WebKitWebProces",
// "WebKitNetworkPr") under them.
std::vector<long> descendants(std::string_view kind) {
  std::map<long, long> parent;
  std::map<long, std::string> name;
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
    if (state == "Z") continue;
    long pid = std::atol(line.c_str());
    parent[pid] = ppid;
    name[pid] = line.substr(open + 1, close - open - 1);
  }
  std::vector<long> found;
  for (const auto& [pid, comm] : name) {
    if (comm.rfind(kind, 0) != 0) continue;
    for (long p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == ::getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}
std::string own_name() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}
int hosts() { return static_cast<int>(descendants(own_name()).size()); }
int web_processes() { return static_cast<int>(descendants("WebKitWebProces").size()); }
int network_processes() { return static_cast<int>(descendants("WebKitNetworkPr").size()); }
void signal_window_processes(int sig) {
  for (long pid : descendants(own_name())) ::kill(static_cast<pid_t>(pid), sig);
}

// Drives a shell from its main loop every 20 ms, one step at a time, until
// the steps are done or one is stuck for 10 s; the steps' names in `seen`.
struct Steps {
  std::shared_ptr<App> app;
  std::vector<std::string> seen;
  int step = 0;
  int ticks = 0;
  std::function<bool(Steps&)> tick;  // true when the script is over
  std::function<void(App&)> in_setup;
  void next(std::string what) {
    seen.push_back(std::move(what));
    ++step;
    ticks = 0;
  }
  void start() {
    g_timeout_add(20, +[](gpointer p) -> gboolean {
      auto& s = *static_cast<Steps*>(p);
      if (!s.app) return G_SOURCE_CONTINUE;
      ++s.ticks;
      if (s.tick(s)) {
        (void)s.app->exit(0);
        return G_SOURCE_REMOVE;
      }
      if (s.ticks > 500) {
        s.seen.push_back("stuck at step " + std::to_string(s.step));
        (void)s.app->exit(1);
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    }, this);
  }
};

int run_steps(Builder& b, const ShellConfig& c, Steps& steps) {
  b.setup([&steps](const std::shared_ptr<App>& app) -> Result<void> {
    steps.app = app;
    if (steps.in_setup) steps.in_setup(*app);
    return success();
  });
  auto shell = b.build(c);
  if (!shell.ok()) return -1;
  steps.start();
  return shell.value()->run([](App&, AppEvent&) {});
}

// A window hidden for longer than the release delay lets its process go,
// WebKit's with it; shown again, it loads the page anew. Hidden for less, it
// keeps them. A window process that dies is started again on the next show.
TEST(ShellGtk, AWindowHiddenLongEnoughLetsItsProcessGo) {
  ShellConfig c = config("test.quillmere.release");
  auto loads = std::make_shared<std::atomic<int>>(0);
  c.assets = [loads](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
    if (path != "/index.html") return std::nullopt;
    ++*loads;
    std::string page = "<!doctype html><title>t</title><p>page</p>";
    return std::vector<std::uint8_t>(page.begin(), page.end());
  };
  c.release_hidden_view_after = std::chrono::milliseconds(300);

  Steps steps;
  steps.tick = [loads](Steps& s) {
    auto w = s.app->get_window("main");
    auto alone = [&](int pages) {
      return *loads == pages && hosts() == 1 && web_processes() == 1 && network_processes() == 1;
    };
    switch (s.step) {
      case 0:  // the page loaded, in one window process (earlier shells' have gone)
        if (alone(1)) s.next("loaded");
        break;
      case 1:  // hidden for less than the delay: nothing goes
        if (s.ticks == 1) (void)w->hide();
        if (s.ticks == 5) {
          (void)w->show();
          s.next(alone(1) ? "kept" : "reloaded too soon");
        }
        break;
      case 2:  // hidden for longer: the window's process goes, and WebKit's
        if (s.ticks == 1) (void)w->hide();
        if (s.ticks > 1 && hosts() == 0 && web_processes() == 0 && network_processes() == 0) {
          // Nothing to deliver to while the page is gone, and nothing breaks.
          if (!s.app->emit("app-state", "{\"loaded\":true}").ok()) s.seen.push_back("emit refused");
          s.next("released");
        }
        break;
      case 3:  // shown: the page loads again
        if (s.ticks == 1) (void)w->show();
        if (alone(2)) s.next("loaded again");
        break;
      case 4:  // the window's process dies: the window counts as hidden
        if (s.ticks == 1)
          signal_window_processes(SIGKILL);
        if (s.ticks > 1 && w->is_visible().ok() && !w->is_visible().value() && hosts() == 0) s.next("lost");
        break;
      case 5:  // and shows again when asked
        if (s.ticks == 1) (void)w->set_focus();
        if (alone(3) && w->is_visible().value()) s.next("started again");
        break;
      default:
        return true;
    }
    return false;
  };
  Builder b;
  EXPECT_EQ(run_steps(b, c, steps), 0);
  EXPECT_EQ(steps.seen,
            (std::vector<std::string>{"loaded", "kept", "released", "loaded again", "lost", "started again"}));
}

// The page's calls reach the agent's handler through the window's process
// and their answers come back; so do the events the agent emits.
TEST(ShellGtk, APageTalksToTheAgentThroughItsWindowsProcess) {
  ShellConfig c = config("test.quillmere.bridge");
  c.assets = [](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
    if (path != "/index.html") return std::nullopt;
    std::string page = R"(<!doctype html><title>t</title><script>
      const q = window.__QMR__;
      q.listen('app-state', (e) => q.invoke('seen', { payload: e.payload }))
        .then(() => q.invoke('hello', { n: 1 }))
        .then((v) => q.invoke('echo', { got: v }), (e) => q.invoke('echo', { error: String(e) }));
    </script>)";
    return std::vector<std::uint8_t>(page.begin(), page.end());
  };
  c.permissions.allows = [](std::string_view, std::string_view cmd) { return cmd.rfind("plugin:event|", 0) == 0; };

  Steps steps;
  std::vector<std::string> calls;
  Builder b;
  b.invoke_handler([&](Invoke& call) {
    calls.push_back(call.command + " " + call.args.dump());
    if (call.command == "hello") {
      call.respond.resolve_json("41");
    } else if (call.command == "echo") {
      call.respond.resolve_json("null");
      // Made on another thread first, then on this one: they arrive in that
      // order, the later state last.
      std::thread([app = steps.app] { (void)app->emit("app-state", "{\"x\":1}"); }).join();
      (void)steps.app->emit("app-state", "{\"x\":2}");
    } else {
      call.respond.resolve_json("null");
    }
    return true;
  });
  steps.tick = [&calls](Steps& s) {
    if (s.step == 0 && calls.size() >= 4) {
      s.next("answered");
      return true;
    }
    return false;
  };
  EXPECT_EQ(run_steps(b, c, steps), 0);
  EXPECT_EQ(steps.seen, std::vector<std::string>{"answered"});
  EXPECT_EQ(calls, (std::vector<std::string>{"hello {\"n\":1}", "echo {\"got\":41}", "seen {\"payload\":{\"x\":1}}",
                                             "seen {\"payload\":{\"x\":2}}"}));
}

// A window process that stops reading is ended once a window's worth of
// states waits for it, rather than held in the agent's memory.
TEST(ShellGtk, AWindowProcessThatStopsReadingIsEnded) {
  ShellConfig c = config("test.quillmere.stuck");
  c.assets = [](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
    if (path != "/index.html") return std::nullopt;
    std::string page = R"(<!doctype html><title>t</title><script>
      const q = window.__QMR__;
      q.listen('app-state', () => {}).then(() => q.invoke('listening', {}));
    </script>)";
    return std::vector<std::uint8_t>(page.begin(), page.end());
  };
  c.permissions.allows = [](std::string_view, std::string_view cmd) { return cmd.rfind("plugin:event|", 0) == 0; };

  Steps steps;
  bool listening = false;
  Builder b;
  b.invoke_handler([&](Invoke& call) {
    listening = listening || call.command == "listening";
    call.respond.resolve_json("null");
    return true;
  });
  steps.tick = [&listening](Steps& s) {
    auto w = s.app->get_window("main");
    switch (s.step) {
      case 0:
        if (listening && hosts() == 1) {
          signal_window_processes(SIGSTOP);
          // Every state differs from the one before: each is sent.
          std::string filler(std::size_t{1} << 20, 'a');
          for (int i = 0; i < 80; ++i)
            (void)s.app->emit("app-state", "{\"n\":" + std::to_string(i) + ",\"f\":\"" + filler + "\"}");
          s.next("stopped");
        }
        break;
      case 1:
        if (hosts() == 0 && w->is_visible().ok() && !w->is_visible().value()) s.next("ended");
        break;
      default:
        return true;
    }
    return false;
  };
  EXPECT_EQ(run_steps(b, c, steps), 0);
  // On a failure, the stopped process would hold the test's output open.
  signal_window_processes(SIGKILL);
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"stopped", "ended"}));
}

// One that no longer answers at all is ended once it has been let go.
TEST(ShellGtk, AWindowProcessThatDoesNotEndOnceLetGoIsEnded) {
  ShellConfig c = config("test.quillmere.hung");
  c.release_hidden_view_after = std::chrono::milliseconds(100);
  Steps steps;
  steps.tick = [](Steps& s) {
    auto w = s.app->get_window("main");
    switch (s.step) {
      case 0:
        if (hosts() == 1 && web_processes() == 1) {
          signal_window_processes(SIGSTOP);
          (void)w->hide();
          s.next("stopped");
        }
        break;
      case 1:
        if (hosts() == 0) s.next("ended");
        break;
      default:
        return true;
    }
    return false;
  };
  Builder b;
  EXPECT_EQ(run_steps(b, c, steps), 0);
  // On a failure, the stopped process would hold the test's output open.
  signal_window_processes(SIGKILL);
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"stopped", "ended"}));
}

// A window the setup hides at once (a relaunch into the tray) never shows,
// and its process does not stay; shown later, it loads its page.
TEST(ShellGtk, AWindowHiddenByTheSetupStartsNoProcess) {
  ShellConfig c = config("test.quillmere.hidden");
  auto loads = std::make_shared<std::atomic<int>>(0);
  c.assets = [loads](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
    if (path != "/index.html") return std::nullopt;
    ++*loads;
    std::string page = "<!doctype html><title>t</title><p>page</p>";
    return std::vector<std::uint8_t>(page.begin(), page.end());
  };
  Steps steps;
  steps.in_setup = [](App& app) { (void)app.get_window("main")->hide(); };
  steps.tick = [loads](Steps& s) {
    auto w = s.app->get_window("main");
    switch (s.step) {
      case 0:  // the process started for it goes before it loads WebKit's
        if (web_processes() > 0) s.next("a web process started");
        if (s.ticks >= 25 && hosts() == 0) s.next("none");
        break;
      case 1:
        if (s.ticks == 1) (void)w->show();
        if (*loads >= 1 && hosts() == 1 && web_processes() == 1) s.next("shown");
        break;
      default:
        return true;
    }
    return false;
  };
  Builder b;
  EXPECT_EQ(run_steps(b, c, steps), 0);
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"none", "shown"}));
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

// The windows' processes are this executable started again.
int main(int argc, char** argv) {
  if (auto status = qmr::shell::run_window_host_if_asked()) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
