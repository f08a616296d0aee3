// A shell that records what the agent asks of it, for the handlers' tests.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/test_support.hpp"
#include "platform/shell/shell.hpp"

namespace qmr::test {

// A window whose state is plain public fields: a test sets the starting state and the failure
// switch, then reads the outcome from the same members. The four changing operations share step(),
// while is_visible() reads the field directly and leaves no entry in `calls`.
class FakeWindow final : public shell::Window {
 public:
  FakeWindow(shell::App& app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  shell::App& app() override { return app_; }
  bool is_webview_window() const override { return webview; }
  Result<void> show() override { return step("show", [this] { visible = true; }); }
  Result<void> unminimize() override { return step("unminimize", [this] { minimized = false; }); }
  Result<void> set_focus() override { return step("focus", [this] { focused = true; }); }
  Result<void> hide() override { return step("hide", [this] { visible = false; }); }
  Result<bool> is_visible() override {
    if (fail_ops) return fail("fenêtre en panne");
    return visible;
  }

  bool webview = true;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  bool fail_ops = false;  // every operation fails (and is still recorded)
  std::vector<std::string> calls;

 private:
  // Records the name before looking at fail_ops, and applies the change only on success. With
  // fail_ops set, hide() on a visible window adds "hide" to `calls`, returns the failure and
  // leaves `visible` true.
  template <class F>
  Result<void> step(const char* name, F apply) {
    calls.emplace_back(name);
    if (fail_ops) return fail("fenêtre en panne");
    apply();
    return success();
  }
  // A plain reference, so the window does not keep its app alive. A test that holds on to a window
  // must not call app() once the app is destroyed.
  shell::App& app_;
  std::string label_;
};

// Switching and querying fail independently, so a test can let enable() work while is_enabled()
// fails, or the reverse. Calls are recorded before the failure check, and a refused switch leaves
// `enabled` as it was.
class FakeLaunchAtLogin final : public shell::LaunchAtLogin {
 public:
  Result<void> enable() override {
    calls.emplace_back("enable");
    if (fail_switch) return fail("autostart: écriture refusée");
    enabled = true;
    return success();
  }
  Result<void> disable() override {
    calls.emplace_back("disable");
    if (fail_switch) return fail("autostart: écriture refusée");
    enabled = false;
    return success();
  }
  Result<bool> is_enabled() override {
    calls.emplace_back("is_enabled");
    if (fail_query) return fail("autostart: lecture refusée");
    return enabled;
  }
  bool enabled = false;
  bool fail_switch = false;
  bool fail_query = false;
  std::vector<std::string> calls;
};

class FakeUrlOpener final : public shell::UrlOpener {
 public:
  Result<void> open_url(const std::string& url) override {
    // Recorded before the failure check, so a test can see which address was tried even when
    // opening fails.
    opened.push_back(url);
    if (fail_open) return fail("aucun programme pour ouvrir " + url);
    return success();
  }
  std::vector<std::string> opened;
  bool fail_open = false;
};

class FakeShellApp final : public shell::App {
 public:
  FakeShellApp() = default;

  // Emits are recorded by a FakeAppHandle so the core tests' helpers apply.
  Result<void> emit(std::string_view event, const std::string& payload) override {
    // Goes through `events`, so setting fail_emits there makes this emit fail as well, and the
    // payloads are read back from that handle.
    return events->emit(event, payload);
  }
  Result<std::filesystem::path> app_data_dir() override {
    // Empty by default: the call fails until the test sets data_dir.
    if (!data_dir) return fail("dossier personnel introuvable");
    return *data_dir;
  }
  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    // The map compares std::string keys only, so the view has to be copied into a string for the
    // lookup. An unknown label gives a null pointer.
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  bool has_tray(std::string_view id) override { return trays.count(std::string(id)) > 0; }
  Result<void> build_tray(shell::TraySpec spec) override {
    // Counts attempts, not trays. One refused build followed by a good one leaves tray_builds at 2
    // and a single entry in `trays`.
    ++tray_builds;
    if (fail_tray) return fail("icône impossible");
    // std::move is only a cast here; the contents move inside the assignment, after spec.id has
    // been used as the key. A second build with the same id replaces the stored spec.
    trays[spec.id] = std::move(spec);
    return success();
  }
  void remove_tray(std::string_view id) override {
    // Counted even when no tray has this id, in which case the erase does nothing.
    ++tray_removals;
    trays.erase(std::string(id));
  }
  Result<void> exit(int code) override {
    // Only noted down: the test process goes on running, so code after an exit request still
    // executes.
    exit_requests.push_back(code);
    if (fail_exit) return fail("boucle arrêtée");
    return success();
  }
  void cleanup_before_exit() override { ++cleanups; }
  void restart() override { ++restarts; }
  std::shared_ptr<shell::LaunchAtLogin> autostart() override { return launch; }
  std::shared_ptr<shell::UrlOpener> opener() override { return url_opener; }
  // Runs `f` at once on the calling thread and returns when it is done. A caller that holds a
  // non-recursive lock which `f` also takes would therefore deadlock.
  void run_on_main(std::function<void()> f) override { f(); }

  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(*this, label);
    // A repeated label replaces the earlier window in the map; the old one lives on only for those
    // who still hold its pointer.
    windows[label] = w;
    return w;
  }

  std::shared_ptr<FakeAppHandle> events = std::make_shared<FakeAppHandle>();
  std::shared_ptr<FakeLaunchAtLogin> launch = std::make_shared<FakeLaunchAtLogin>();
  std::shared_ptr<FakeUrlOpener> url_opener = std::make_shared<FakeUrlOpener>();
  std::optional<std::filesystem::path> data_dir;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::map<std::string, shell::TraySpec> trays;
  int tray_builds = 0;
  int tray_removals = 0;
  bool fail_tray = false;
  bool fail_exit = false;
  std::vector<int> exit_requests;
  int cleanups = 0;
  int restarts = 0;
};

// Collects the answer of one call.
struct Answer {
  bool answered = false;
  bool ok = false;
  std::string json;
  shell::Responder responder() {
    // The callback captures `this`, so the Answer must stay at the same address and alive until
    // the last call to the responder. A second answer overwrites the first without leaving a
    // trace.
    return shell::Responder([this](bool o, std::string j) {
      answered = true;
      ok = o;
      json = std::move(j);
    });
  }
};

}  // namespace qmr::test
