// AppState: everything the page shows, and its exact JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace qmr {

struct LocalInfo {
  std::string name;
  std::string model;
  std::string platform;
  std::string os_label;
  std::string kind;
  bool operator==(const LocalInfo&) const = default;
};

struct PowerInfo {
  std::optional<std::uint8_t> battery;
  bool on_mains = false;
  bool operator==(const PowerInfo&) const = default;
};

// A paired phone as the server lists it.
struct PhoneView {
  std::string id;
  std::string name;
  std::string platform;
  std::string proximity_mode;
  std::string paired_at;
  bool operator==(const PhoneView&) const = default;
};

// A computer as the server lists it.
struct ComputerView {
  std::string id;
  std::string name;
  std::string platform;
  std::string kind;
  std::optional<std::string> os_version;
  std::string state;
  std::optional<std::uint8_t> battery;
  bool on_mains = false;
  std::optional<std::string> last_seen_at;
  bool operator==(const ComputerView&) const = default;
};

struct PairingInfo {
  std::string code;
  std::string url;
  std::string expires_at;
  bool operator==(const PairingInfo&) const = default;
};

enum class BluetoothStatus : std::uint8_t { Idle = 0, Waiting = 1, Denied = 2, Off = 3, On = 4 };

const char* bluetooth_status_text(BluetoothStatus s);

struct BluetoothInfo {
  BluetoothStatus status = BluetoothStatus::Idle;
  std::vector<std::string> connected_phones;
  bool operator==(const BluetoothInfo&) const = default;
};

struct AppState {
  bool loaded = false;
  LocalInfo local;
  PowerInfo power;
  bool session_locked = false;
  bool online = false;
  std::optional<std::string> api_error;
  std::optional<std::string> computer_id;
  std::vector<PhoneView> phones;
  std::vector<ComputerView> other_computers;
  std::optional<PairingInfo> pairing;
  BluetoothInfo bluetooth;
  bool skip_bluetooth_step = false;
  bool launch_at_login = false;
  bool menu_bar_icon = true;
  bool operator==(const AppState&) const = default;
};

// A deep copy, field by field.
AppState clone_app_state(const AppState& s);

// The compact JSON form: keys in declared order, every key present, null for
// absent values, minimal escaping.
Result<std::string> serialize_app_state(const AppState& s);

// Entry writers: each writes the separating comma (when `first` is false),
// the quoted key, a colon and the value.
void write_battery_entry(std::string& out, std::optional<std::uint8_t> battery, bool first = false);
void write_phones_entry(std::string& out, const std::vector<PhoneView>& phones, bool first = false);
void write_other_computers_entry(std::string& out, const std::vector<ComputerView>& computers, bool first = false);
void write_pairing_entry(std::string& out, const std::optional<PairingInfo>& pairing, bool first = false);
void write_bluetooth_entry(std::string& out, const BluetoothInfo& bluetooth, bool first = false);

}  // namespace qmr
