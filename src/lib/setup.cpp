// The setup step: from the shell's application to the running agent.
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "lib/agent.hpp"

namespace qmr {

std::string os_label(const std::optional<std::string>& version) {
  std::string v = version.value_or("");
  std::string major = v.substr(0, v.find('.'));
  return major.empty() ? "macOS" : "macOS " + major;
}

Result<void> setup(const std::shared_ptr<shell::App>& app, const SetupServices& services) {
  // 1. The state file lives in the application data directory; save_stored
  // creates the directory when it first writes.
  auto data_dir = app->app_data_dir();
  if (!data_dir.ok()) return fail(data_dir.error());
  std::filesystem::path store_path = data_dir.value() / "state.json";

  // 3. The stored record (defaults when missing or unusable).
  Stored stored = services.load_stored(store_path);

  // 4-9. The computer, probed once.
  AppState first;
  first.local.name = services.run_command("scutil", {"--get", "ComputerName"}).value_or("Mac");
  first.local.platform = "macos";
  first.local.os_label = os_label(services.run_command("sw_vers", {"-productVersion"}));
  first.local.kind = services.read_power().battery ? "laptop" : "desktop";
  first.power = services.read_power();
  first.local.model = "";

  // 10. The one HTTP client.
  auto http = services.make_http_client();
  if (!http.ok()) check_failed("client HTTP : " + http.error(), __FILE__, __LINE__);

  // 11. The API base: QMR_API_URL when it is a UTF-8 absolute URL.
  std::string candidate(services.default_api_base);
  if (auto env = services.get_env("QMR_API_URL"); env && is_valid_utf8(*env)) candidate = *env;
  auto base = services.parse_absolute_url(candidate);
  if (!base) base = services.parse_absolute_url(services.default_api_base);
  QMR_CHECK(base.has_value(), "URL de repli valide");

  // 12. Core with its first snapshot.
  first.loaded = false;
  first.session_locked = false;
  first.online = false;
  first.computer_id = stored.computer_id;
  first.bluetooth = BluetoothInfo{};
  first.skip_bluetooth_step = stored.skip_bluetooth_step;
  first.menu_bar_icon = stored.menu_bar_icon;
  first.launch_at_login = false;
  CoreConfig config;
  config.app = app;
  config.api_base = *base;
  config.http = http.value();
  config.store_path = store_path;
  config.session = services.make_session_control();
  config.first_state = std::move(first);
  config.stored = std::move(stored);
  auto core = std::make_shared<Core>(std::move(config));

  // 13. Every command and handler finds it in the shell's registry.
  app->manage(core);

  // 14. Launch at login as the system reports it; an error counts as off.
  bool at_login = false;
  if (auto autostart = app->autostart()) {
    auto r = autostart->is_enabled();
    at_login = r.ok() && r.value();
  }
  write_state(*core, [at_login](AppState& s) { s.launch_at_login = at_login; });

  // 15. The relaunch flag is consumed whatever its value.
  bool relaunch_hidden = services.get_env("QMR_RELAUNCH_HIDDEN").has_value();
  if (relaunch_hidden && !services.remove_env("QMR_RELAUNCH_HIDDEN")) {
    check_failed(std::string("QMR_RELAUNCH_HIDDEN : ") + std::strerror(errno), __FILE__, __LINE__);
  }

  // 16. The menu-bar icon when the stored preference wants it.
  bool menu_bar_icon = false;
  {
    auto s = core->stored.lock();
    menu_bar_icon = s->menu_bar_icon;
  }
  if (menu_bar_icon) {
    if (auto r = ensure_tray(*app); !r.ok()) return r;
    if (relaunch_hidden) {
      if (auto window = app->get_window(kMainLabel)) (void)window->hide();
    }
  }

  // 17. The background tasks.
  if (services.start_tasks) services.start_tasks(core, app);
  return success();
}

}  // namespace qmr
