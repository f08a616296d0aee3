// The menu-bar icon, its menu, and the window and application events.
#include <cstdlib>
#include <string>

#include "core/session_lock.hpp"
#include "icons/icons.hpp"
#include "lib/agent.hpp"
#include "support/log.hpp"

namespace qmr {

shell::TraySpec new_tray_builder() {
  shell::TraySpec spec;
  spec.id = std::string(kMainLabel);
  return spec;
}

shell::TraySpec with_tray_tooltip(shell::TraySpec spec) {
  spec.tooltip = std::string(kTrayTooltip);
  return spec;
}

shell::TraySpec with_tray_menu_handler(shell::TraySpec spec) {
  spec.on_menu = on_tray_menu;
  return spec;
}

// Can be called again at will: when the icon exists it returns success and builds nothing.
Result<void> ensure_tray(shell::App& app) {
  if (app.has_tray(kMainLabel)) return success();
  shell::TraySpec spec = with_tray_menu_handler(with_tray_tooltip(new_tray_builder()));
  // The first field of each entry is the id that on_tray_menu compares; change both together.
  spec.menu = {
      {"lock", "Verrouiller maintenant", true, std::nullopt},
      {"open", "Ouvrir Quillmere", true, std::nullopt},
      {"quit", "Quitter", true, std::nullopt},
  };
  auto png = tray_icon_png();
  spec.png.assign(png.begin(), png.end());
  spec.menu_on_left_click = true;
  return app.build_tray(std::move(spec));
}

void on_tray_menu(shell::App& app, const shell::MenuEvent& event) {
  if (event.id == "lock") {
    // Core is found only after setup() has registered it; until then the click does nothing.
    auto core = app.try_state<Core>();
    if (!core) return;
    auto r = lock_session(*core, kReasonMenuBar, false);
    if (!r.ok()) log_line("[tray] verrouillage impossible : " + r.error());
  } else if (event.id == "open") {
    show_main_window(app);
  } else if (event.id == "quit") {
    // The shell's own exit is tried first. If it fails, cleanup is called explicitly, since
    // std::_Exit runs no destructors or atexit handlers.
    if (app.exit(0).ok()) return;
    app.cleanup_before_exit();
    std::_Exit(0);
  }
}

// Closing becomes hiding only while the menu-bar icon is enabled, since its "open" entry can bring
// the window back. Otherwise the close request goes through.
void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::CloseRequested) return;
  auto core = window.app().try_state<Core>();
  if (!core) return;
  if (!snapshot(*core).menu_bar_icon) return;
  event.prevent_close();
  (void)window.hide();
}

void on_app_event(shell::App& app, shell::AppEvent& event) {
  if (event.kind() == shell::AppEventKind::Reopen) show_main_window(app);
}

void show_main_window(shell::App& app) {
  auto window = app.get_window(kMainLabel);
  if (!window || !window->is_webview_window()) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace qmr
