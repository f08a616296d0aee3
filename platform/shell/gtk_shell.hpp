// The real shell: GTK 3 windows with a WebKitGTK web view, each in a process
// of its own (window_host.hpp), our pages served from the embedded assets, the
// page bridge, an AppIndicator menu-bar icon, single instance on the session
// bus, exit and restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/bridge.hpp"
#include "platform/shell/shell.hpp"

namespace qmr::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";
  int width = 1280;
  int height = 800;
  int min_width = 420;
  int min_height = 560;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct ShellConfig {
  std::string identifier;  // reverse-domain; names the data directory and the bus name
  std::string product_name;
  std::vector<WindowConfig> windows;
  AssetLookup assets;
  Permissions permissions;
  WindowIcon window_icon;
  // A window hidden this long lets its process go (its page and WebKit's
  // processes with it); showing the window starts another, which loads the
  // page anew. None: the process stays for the window's life.
  std::optional<std::chrono::milliseconds> release_hidden_view_after;
};

class GtkShell;

// Starts the installed executable in place of this process, hidden; called on
// the main thread after the loop has ended and the shell has cleaned up.
// Returns only on failure.
using RelaunchHook = std::function<Result<void>()>;

// Assembles the application before its event loop runs.
class Builder {
 public:
  Builder& url_opener(std::shared_ptr<UrlOpener> opener);
  Builder& launch_at_login(std::shared_ptr<LaunchAtLogin> autostart);
  // The update facility's half of a restart.
  Builder& relaunch(RelaunchHook hook);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);

  // Fails when the configuration cannot make an application.
  Result<std::shared_ptr<GtkShell>> build(ShellConfig config);

 private:
  std::shared_ptr<UrlOpener> opener_;
  std::shared_ptr<LaunchAtLogin> autostart_;
  RelaunchHook relaunch_;
  SetupHook setup_;
  WindowEventHandler window_handler_;
  InvokeHandler invoke_handler_;
};

// The running application; one per process. Lives until the process ends.
class GtkShell {
 public:
  virtual ~GtkShell() = default;
  // Runs the event loop on the calling (main) thread; the exit code. A second
  // instance activates the first and returns 0.
  virtual int run(AppEventHandler on_event) = 0;
  virtual std::shared_ptr<App> app() = 0;
};

}  // namespace qmr::shell
