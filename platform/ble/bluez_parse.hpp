// What bluetoothd hands the backend, read out of its GVariants: the options
// and value of a read or write request, the signals about our adapter and its
// devices, and the answer that names the adapter. No bus and no state here;
// the backend applies the results to its own tables.
#pragma once

#include <glib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ble/peripheral.hpp"

namespace qmr::ble::bluez {

// Owns one reference of a GVariant.
struct VariantPtr {
  GVariant* v = nullptr;
  explicit VariantPtr(GVariant* x = nullptr) : v(x) {}
  VariantPtr(const VariantPtr&) = delete;
  VariantPtr& operator=(const VariantPtr&) = delete;
  ~VariantPtr() {
    if (v) g_variant_unref(v);
  }
};

// The options ("a{sv}") of ReadValue and WriteValue: the asking device's
// object path (empty when absent) and the offset (0 when absent).
struct RequestOptions {
  std::string device;
  std::size_t offset = 0;
};
RequestOptions request_options(GVariant* options);

// The bytes ("ay") of WriteValue.
Bytes written_value(GVariant* value);

// One fact that a signal from bluetoothd tells about our adapter or a device.
struct BusChange {
  enum class Kind { AdapterPowered, DeviceConnected, DeviceGone };
  Kind kind = Kind::AdapterPowered;
  std::string device;    // DeviceConnected, DeviceGone: the device's object path
  bool powered = false;  // AdapterPowered
  bool operator==(const BusChange&) const = default;
};

// org.freedesktop.DBus.Properties.PropertiesChanged sent for `path`, with its
// parameters as they came (their type is checked here).
std::optional<BusChange> properties_changed(std::string_view adapter, std::string_view path, GVariant* params);

// InterfacesAdded or InterfacesRemoved (`signal`) from bluetoothd's object
// manager, with its parameters as they came; the changes in their order.
std::vector<BusChange> object_manager_signal(std::string_view adapter, std::string_view signal, GVariant* params);

// The answer of GetManagedObjects ("a{oa{sa{sv}}}"): the first adapter that can
// serve GATT and advertise, with the devices under it that are connected.
struct ManagedAdapter {
  std::string path;
  std::vector<std::string> connected_devices;
};
std::optional<ManagedAdapter> find_le_adapter(GVariant* objects);

}  // namespace qmr::ble::bluez
