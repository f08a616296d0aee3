// The web-view application shell as the agent sees it: the application handle,
// its windows, the menu-bar icon, the command bridge and the extensions. No
// GTK here: the agent's handlers are written and tested against these
// interfaces; gtk_shell.hpp holds the real implementation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core.hpp"
#include "support/result.hpp"

namespace qmr::shell {

using Json = nlohmann::json;

class App;

// ---------------------------------------------------------------- windows

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual App& app() = 0;
  // False for a window that is not the shell's web-view window.
  virtual bool is_webview_window() const { return true; }
  virtual Result<void> show() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<bool> is_visible() = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Other };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Only meaningful for CloseRequested: the window stays open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

// ---------------------------------------------------------------- application events

enum class AppEventKind {
  Ready,          // the setup step has returned
  Reopen,         // the agent was started again while running
  ExitRequested,  // the last window is gone, or an exit was asked for
  Exit,           // the loop is about to end
};

class AppEvent {
 public:
  AppEvent(AppEventKind kind, std::optional<int> code = std::nullopt) : kind_(kind), code_(code) {}
  AppEventKind kind() const { return kind_; }
  // The status asked for with the exit request, if any.
  std::optional<int> code() const { return code_; }
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  AppEventKind kind_;
  std::optional<int> code_;
  bool exit_prevented_ = false;
};

// ---------------------------------------------------------------- menu-bar icon

struct MenuEvent {
  std::string id;
};

using TrayMenuHandler = std::function<void(App&, const MenuEvent&)>;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct TraySpec {
  std::string id;
  std::vector<std::uint8_t> png;  // the icon, PNG bytes
  std::optional<std::string> tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  bool icon_as_template = false;
  TrayMenuHandler on_menu;
};

// ---------------------------------------------------------------- extensions

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands `url` to the system's default handler.
  virtual Result<void> open_url(const std::string& url) = 0;
};

// ---------------------------------------------------------------- commands from the page

// Answers one call of the page exactly once; later answers are dropped.
// Safe to use from any thread: the answer travels to the main thread.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json)>;
  Responder() = default;
  explicit Responder(Sink sink);

  // `json` is the JSON text of the value.
  void resolve_json(std::string json);
  // The failure as a JSON string value.
  void reject(std::string_view text);
  bool answered() const;

 private:
  // Hands the outcome to the sink, unless the call was settled before.
  void settle(bool ok, std::string json);

  struct State {
    std::mutex mutex;
    Sink sink;
    bool answered = false;
  };
  std::shared_ptr<State> state_;
};

// One call of a command from the page.
struct Invoke {
  std::string command;
  Json args = Json::object();
  std::string window_label;
  std::shared_ptr<App> app;
  Responder respond;
};

// The shell's argument errors, worded once for every command.
std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_type_error(std::string_view command, std::string_view key, const Json& value,
                               std::string_view expected);
std::string state_not_managed_error(std::string_view field, std::string_view command);
Result<bool> arg_bool(const Invoke& call, std::string_view key);
Result<std::string> arg_string(const Invoke& call, std::string_view key);

// ---------------------------------------------------------------- the application handle

class App : public AppHandle {
 public:
  // Registry of shared values by type. The first value of a type stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(registry_mutex_);
    return registry_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_state() {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(std::type_index(typeid(T)));
    if (it == registry_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Drops every registered value. Core refers back to the application, so a
  // shell thrown away before the process ends (in tests) must break the cycle.
  void clear_managed() {
    std::lock_guard lock(registry_mutex_);
    registry_.clear();
  }

  // $XDG_DATA_HOME/<identifier>; an error when there is no home directory.
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;

  // Whether an icon with that id is registered and alive.
  virtual bool has_tray(std::string_view id) = 0;
  // Builds and registers an icon; an error leaves none behind.
  virtual Result<void> build_tray(TraySpec spec) = 0;
  virtual void remove_tray(std::string_view id) = 0;

  // Asks the event loop to end with `code`; fails when the loop cannot be reached.
  virtual Result<void> exit(int code) = 0;
  // The clean-up a normal exit runs.
  virtual void cleanup_before_exit() = 0;
  // Ends this process and starts the executable again, hidden (from any thread).
  virtual void restart() = 0;

  virtual std::shared_ptr<LaunchAtLogin> autostart() = 0;
  virtual std::shared_ptr<UrlOpener> opener() = 0;

  // Runs `f` on the main thread (at once when already there).
  virtual void run_on_main(std::function<void()> f) = 0;

 private:
  std::mutex registry_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> registry_;
};

using SetupHook = std::function<Result<void>(const std::shared_ptr<App>&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using InvokeHandler = std::function<bool(Invoke&)>;
using AppEventHandler = std::function<void(App&, AppEvent&)>;

}  // namespace qmr::shell
