// The agent on top of the shell: the setup step, the command dispatcher of
// the page, the menu-bar icon with its menu, the window and application event
// handlers, and the run function that puts them together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "platform/shell/shell.hpp"
#include "support/runtime.hpp"

namespace qmr {

// ---------------------------------------------------------------- run

// Assembles the shell, builds the manifest on its own thread, runs the event
// loop and ends the process with its exit code.
[[noreturn]] void run();

// ---------------------------------------------------------------- setup

// What setup reaches outside the shell; run() fills it with the real
// facilities, tests with fakes.
struct SetupServices {
  std::function<Stored(const std::filesystem::path&)> load_stored;
  std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)> run_command;
  std::function<PowerInfo()> read_power;
  // An error ends the process ("client HTTP").
  std::function<Result<std::shared_ptr<net::HttpClient>>()> make_http_client;
  std::function<std::shared_ptr<SessionControl>()> make_session_control;
  // The normalised absolute URL, or none when `text` is not one.
  std::function<std::optional<std::string>(std::string_view)> parse_absolute_url;
  std::string default_api_base;
  // The process environment: a variable's value (none when unset), and its
  // removal (false when the system refuses, with errno set).
  std::function<std::optional<std::string>(const std::string&)> get_env;
  std::function<bool(const std::string&)> remove_env;
  // Starts the background tasks, in order: sync, monitor, realtime,
  // Bluetooth, updater.
  std::function<void(const std::shared_ptr<Core>&, const std::shared_ptr<shell::App>&)> start_tasks;
};

// The built-in API base: scheme and host of the agent's server.
inline constexpr std::string_view kDefaultApiBase = "https://agents-api.eu.quillmere.app";

// Turns the application into the running agent. Called once by the shell on
// the main thread; an error ends the process.
Result<void> setup(const std::shared_ptr<shell::App>& app, const SetupServices& services);

// "macOS" followed by the major version of `version`, when there is one.
std::string os_label(const std::optional<std::string>& version);

// ---------------------------------------------------------------- commands

// Removes a paired phone on the server; the text of the failure otherwise.
using RemovePhone = std::function<rt::Task<Result<void>>(std::shared_ptr<Core>, std::string phone_id)>;

struct CommandServices {
  RemovePhone remove_phone;
};

// The handler of the page's own commands. False when `call.command` is none
// of them (the shell then answers "Command … not found"); true when the call
// is answered, at once or by the removal task.
bool dispatch_command(shell::Invoke& call, const CommandServices& services);

inline constexpr std::string_view kBluetoothSettingsUrl = "x-apple.systempreferences:com.apple.BluetoothSettings";
inline constexpr std::string_view kBluetoothPrivacyUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Bluetooth";

// ---------------------------------------------------------------- menu-bar icon and windows

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kTrayTooltip = "Quillmere";

shell::TraySpec new_tray_builder();
shell::TraySpec with_tray_tooltip(shell::TraySpec spec);
shell::TraySpec with_tray_menu_handler(shell::TraySpec spec);

// Creates the menu-bar icon "main" unless the shell holds a live one.
Result<void> ensure_tray(shell::App& app);
void on_tray_menu(shell::App& app, const shell::MenuEvent& event);
void on_window_event(shell::Window& window, shell::WindowEvent& event);
void on_app_event(shell::App& app, shell::AppEvent& event);
void show_main_window(shell::App& app);

}  // namespace qmr
