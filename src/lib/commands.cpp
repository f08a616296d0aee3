// The page's seven commands.
#include <string>
#include <utility>

#include "core/session_lock.hpp"
#include "lib/agent.hpp"

namespace qmr {
namespace {

using shell::Invoke;

// Finds the Core that the shell manages for the application. A call without an application is
// treated like one whose application holds no Core: both give the shell's own error text, which
// the handlers pass to reject.
Result<std::shared_ptr<Core>> core_of(const Invoke& call) {
  auto core = call.app ? call.app->try_state<Core>() : nullptr;
  if (!core) return fail(shell::state_not_managed_error("core", call.command));
  return core;
}

// Works on a snapshot, so serialization does not run on the live state. A failed serialization
// rejects the call.
void get_state(Invoke& call) {
  auto core = core_of(call);
  if (!core.ok()) return call.respond.reject(core.error());
  auto json = serialize_app_state(snapshot(*core.value()));
  if (!json.ok()) return call.respond.reject(json.error());
  call.respond.resolve_json(std::move(json).value());
}

void lock_screen(Invoke& call) {
  auto core = core_of(call);
  if (!core.ok()) return call.respond.reject(core.error());
  // Not guarded: a press of the button reaches the system even just after another attempt, and
  // does not count as one for the repeat guard. The locked state is published by lock_session
  // itself.
  auto r = lock_session(*core.value(), kReasonAppButton, false);
  if (!r.ok()) return call.respond.reject(r.error());
  call.respond.resolve_json("null");
}

void set_menu_bar_icon(Invoke& call) {
  auto core = core_of(call);
  if (!core.ok()) return call.respond.reject(core.error());
  auto enabled = arg_bool(call, "enabled");
  if (!enabled.ok()) return call.respond.reject(enabled.error());
  Core& c = *core.value();
  bool on = enabled.value();
  if (on) {
    // The icon comes before the record: if it cannot be created, the call is rejected with the
    // file and the state unchanged.
    if (auto r = ensure_tray(*call.app); !r.ok()) return call.respond.reject(r.error());
  } else {
    call.app->remove_tray(kMainLabel);
  }
  {
    // save_stored requires this lock to be held. It also keeps another holder from changing the
    // record between the update and the write.
    auto stored = c.stored.lock();
    stored->menu_bar_icon = on;
    save_stored(c.store_path, *stored);
  }
  write_state(c, [on](AppState& s) { s.menu_bar_icon = on; });
  call.respond.resolve_json("null");
}

void set_launch_at_login(Invoke& call) {
  auto core = core_of(call);
  if (!core.ok()) return call.respond.reject(core.error());
  auto enabled = arg_bool(call, "enabled");
  if (!enabled.ok()) return call.respond.reject(enabled.error());
  auto autostart = call.app->autostart();
  QMR_CHECK(autostart != nullptr, "lancement à l'ouverture de session non enregistré");
  bool on = enabled.value();
  auto r = on ? autostart->enable() : autostart->disable();
  if (!r.ok()) return call.respond.reject(r.error());
  // The state shows what the system reports after the change. The requested value stands in only
  // when that cannot be read.
  auto now = autostart->is_enabled();
  bool value = now.ok() ? now.value() : on;
  write_state(*core.value(), [value](AppState& s) { s.launch_at_login = value; });
  call.respond.resolve_json("null");
}

// Only ever sets the flag, so repeating the call changes nothing more. The record is saved before
// the state is published.
void skip_bluetooth_step(Invoke& call) {
  auto core = core_of(call);
  if (!core.ok()) return call.respond.reject(core.error());
  Core& c = *core.value();
  {
    auto stored = c.stored.lock();
    stored->skip_bluetooth_step = true;
    save_stored(c.store_path, *stored);
  }
  write_state(c, [](AppState& s) { s.skip_bluetooth_step = true; });
  call.respond.resolve_json("null");
}

void open_bluetooth_settings(Invoke& call) {
  auto core = core_of(call);
  if (!core.ok()) return call.respond.reject(core.error());
  // When access is denied, the privacy settings are opened; any other status leads to the
  // Bluetooth settings.
  bool denied = snapshot(*core.value()).bluetooth.status == BluetoothStatus::Denied;
  auto opener = call.app->opener();
  QMR_CHECK(opener != nullptr, "ouvreur d'adresses non enregistré");
  auto r = opener->open_url(std::string(denied ? kBluetoothPrivacyUrl : kBluetoothSettingsUrl));
  if (!r.ok()) return call.respond.reject(r.error());
  call.respond.resolve_json("null");
}

// Takes both parameters by value because the coroutine can outlive dispatch_command, whose
// references would dangle after the first suspension. Every path answers the call once, with the
// removal's own error text if it fails.
rt::Task<void> remove_phone_task(Invoke call, RemovePhone remove) {
  auto core = core_of(call);
  if (!core.ok()) {
    call.respond.reject(core.error());
    co_return;
  }
  auto phone_id = arg_string(call, "phoneId");
  if (!phone_id.ok()) {
    call.respond.reject(phone_id.error());
    co_return;
  }
  auto r = co_await remove(core.value(), phone_id.value());
  if (r.ok()) {
    call.respond.resolve_json("null");
  } else {
    call.respond.reject(r.error());
  }
}

}  // namespace

// Picks the handler by exact command name. All but remove_phone answer before this returns; a
// false result leaves the call unanswered for the shell.
bool dispatch_command(Invoke& call, const CommandServices& services) {
  const std::string& name = call.command;
  if (name == "get_state") {
    get_state(call);
  } else if (name == "lock_screen") {
    lock_screen(call);
  } else if (name == "remove_phone") {
    QMR_CHECK(services.remove_phone != nullptr, "suppression de téléphone non câblée");
    // `name` refers to a string inside `call`, so it must not be read once `call` has been moved
    // into the task.
    rt::spawn(remove_phone_task(std::move(call), services.remove_phone));
  } else if (name == "set_menu_bar_icon") {
    set_menu_bar_icon(call);
  } else if (name == "set_launch_at_login") {
    set_launch_at_login(call);
  } else if (name == "skip_bluetooth_step") {
    skip_bluetooth_step(call);
  } else if (name == "open_bluetooth_settings") {
    open_bluetooth_settings(call);
  } else {
    return false;
  }
  return true;
}

}  // namespace qmr
