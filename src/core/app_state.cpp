/*
 * Builds the page's JSON by appending straight to one string, with no document tree in between.
 * serialize_app_state writes the plain fields itself and passes the lists, the pairing, the
 * battery and the Bluetooth part to the entry writers, which use the private helpers for single
 * elements. Braces and commas are placed by hand, so the order of the calls is the order of the
 * keys, and a new field must bring its own comma. Nothing here takes a lock: callers pass a copy,
 * or a state that no other thread is changing.
 */
#include "core/app_state.hpp"

#include <string>

#include "core/json_write.hpp"

namespace qmr {

using json::write_bool;
using json::write_key;
using json::write_optional_string;
using json::write_string;

const char* bluetooth_status_text(BluetoothStatus s) {
  switch (s) {
    case BluetoothStatus::Idle: return "idle";
    case BluetoothStatus::Waiting: return "waiting";
    case BluetoothStatus::Denied: return "denied";
    case BluetoothStatus::Off: return "off";
    case BluetoothStatus::On: return "on";
  }
  // Reached only by a value outside the enum, such as 7 cast to BluetoothStatus; it reads as idle.
  return "idle";
}

// The copy constructor is enough because the members hold their values themselves; a pointer
// member would make the copy share data with the original.
AppState clone_app_state(const AppState& s) { return s; }

namespace {

void comma(std::string& out, bool first) {
  if (!first) out.push_back(',');
}

void write_battery_value(std::string& out, std::optional<std::uint8_t> battery) {
  if (battery) {
    // A charge of 87 comes out as the bare number 87, without quotes. The range is not checked, so
    // 255 would be written as it is.
    out.append(std::to_string(static_cast<unsigned>(*battery)));
  } else {
    out.append("null");
  }
}

void write_phone(std::string& out, const PhoneView& p) {
  out.push_back('{');
  write_key(out, "id");
  write_string(out, p.id);
  out.push_back(',');
  write_key(out, "name");
  write_string(out, p.name);
  out.push_back(',');
  write_key(out, "platform");
  write_string(out, p.platform);
  out.push_back(',');
  write_key(out, "proximityMode");
  write_string(out, p.proximity_mode);
  out.push_back(',');
  write_key(out, "pairedAt");
  write_string(out, p.paired_at);
  out.push_back('}');
}

void write_computer(std::string& out, const ComputerView& c) {
  out.push_back('{');
  write_key(out, "id");
  write_string(out, c.id);
  out.push_back(',');
  write_key(out, "name");
  write_string(out, c.name);
  out.push_back(',');
  write_key(out, "platform");
  write_string(out, c.platform);
  out.push_back(',');
  write_key(out, "kind");
  write_string(out, c.kind);
  out.push_back(',');
  write_key(out, "osVersion");
  write_optional_string(out, c.os_version);
  out.push_back(',');
  write_key(out, "state");
  write_string(out, c.state);
  // No comma is pushed before this call: `first` defaults to false, so the entry writer puts it.
  write_battery_entry(out, c.battery);
  out.push_back(',');
  write_key(out, "onMains");
  write_bool(out, c.on_mains);
  out.push_back(',');
  write_key(out, "lastSeenAt");
  write_optional_string(out, c.last_seen_at);
  out.push_back('}');
}

}  // namespace

// With a battery of 87 this appends `,"battery":87`, or `"battery":87` when `first` is true. An
// unknown charge still writes the key, with null.
void write_battery_entry(std::string& out, std::optional<std::uint8_t> battery, bool first) {
  comma(out, first);
  write_key(out, "battery");
  write_battery_value(out, battery);
}

void write_phones_entry(std::string& out, const std::vector<PhoneView>& phones, bool first) {
  comma(out, first);
  write_key(out, "phones");
  out.push_back('[');
  for (size_t i = 0; i < phones.size(); ++i) {
    // The comma goes before each element but the first, so an empty list gives [] and no comma
    // trails.
    if (i) out.push_back(',');
    write_phone(out, phones[i]);
  }
  out.push_back(']');
}

void write_other_computers_entry(std::string& out, const std::vector<ComputerView>& computers, bool first) {
  comma(out, first);
  write_key(out, "otherComputers");
  out.push_back('[');
  for (size_t i = 0; i < computers.size(); ++i) {
    if (i) out.push_back(',');
    write_computer(out, computers[i]);
  }
  out.push_back(']');
}

void write_pairing_entry(std::string& out, const std::optional<PairingInfo>& pairing, bool first) {
  comma(out, first);
  write_key(out, "pairing");
  // Without a pairing the value is null rather than an object with empty fields; the key is
  // already written, so returning here leaves a complete entry.
  if (!pairing) {
    out.append("null");
    return;
  }
  out.push_back('{');
  write_key(out, "code");
  write_string(out, pairing->code);
  out.push_back(',');
  write_key(out, "url");
  write_string(out, pairing->url);
  out.push_back(',');
  write_key(out, "expiresAt");
  write_string(out, pairing->expires_at);
  out.push_back('}');
}

void write_bluetooth_entry(std::string& out, const BluetoothInfo& bluetooth, bool first) {
  comma(out, first);
  write_key(out, "bluetooth");
  out.push_back('{');
  write_key(out, "status");
  write_string(out, bluetooth_status_text(bluetooth.status));
  out.push_back(',');
  write_key(out, "connectedPhones");
  out.push_back('[');
  for (size_t i = 0; i < bluetooth.connected_phones.size(); ++i) {
    if (i) out.push_back(',');
    write_string(out, bluetooth.connected_phones[i]);
  }
  // Closes the connectedPhones array, then the bluetooth object.
  out.append("]}");
}

Result<std::string> serialize_app_state(const AppState& s) {
  std::string out;
  // Only a size hint to spare reallocations: 2 phones and 3 computers reserve 1024 + 256 * 5 =
  // 2304 bytes, and longer text still grows the string.
  out.reserve(1024 + 256 * (s.phones.size() + s.other_computers.size()));
  out.push_back('{');
  write_key(out, "loaded");
  write_bool(out, s.loaded);

  out.push_back(',');
  write_key(out, "local");
  out.push_back('{');
  write_key(out, "name");
  write_string(out, s.local.name);
  out.push_back(',');
  write_key(out, "model");
  write_string(out, s.local.model);
  out.push_back(',');
  write_key(out, "platform");
  write_string(out, s.local.platform);
  out.push_back(',');
  write_key(out, "osLabel");
  write_string(out, s.local.os_label);
  out.push_back(',');
  write_key(out, "kind");
  write_string(out, s.local.kind);
  out.push_back('}');

  out.push_back(',');
  write_key(out, "power");
  out.push_back('{');
  // `first` is true because battery opens the power object; a comma right after the brace would be
  // invalid JSON.
  write_battery_entry(out, s.power.battery, true);
  out.push_back(',');
  write_key(out, "onMains");
  write_bool(out, s.power.on_mains);
  out.push_back('}');

  out.push_back(',');
  write_key(out, "sessionLocked");
  write_bool(out, s.session_locked);
  out.push_back(',');
  write_key(out, "online");
  write_bool(out, s.online);
  out.push_back(',');
  write_key(out, "apiError");
  write_optional_string(out, s.api_error);
  out.push_back(',');
  write_key(out, "computerId");
  write_optional_string(out, s.computer_id);
  // These four calls put their own leading commas; the commas by hand resume after them.
  write_phones_entry(out, s.phones);
  write_other_computers_entry(out, s.other_computers);
  write_pairing_entry(out, s.pairing);
  write_bluetooth_entry(out, s.bluetooth);
  out.push_back(',');
  write_key(out, "skipBluetoothStep");
  write_bool(out, s.skip_bluetooth_step);
  out.push_back(',');
  write_key(out, "launchAtLogin");
  write_bool(out, s.launch_at_login);
  out.push_back(',');
  write_key(out, "menuBarIcon");
  write_bool(out, s.menu_bar_icon);
  out.push_back('}');
  return out;
}

}  // namespace qmr
