/*
 * Turns BlueZ's GVariants into plain structs and lists of changes. Signal parameters are checked
 * for their type before being unpacked, and a signal that says nothing relevant gives an empty
 * result. Strings are borrowed from the variant while reading and copied into the results, so
 * these outlive it.
 */
#include "platform/ble/bluez_parse.hpp"

#include <utility>

namespace qmr::ble::bluez {
namespace {

constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kAdapter = "org.bluez.Adapter1";

// The slash keeps adapters with a common prefix apart: for ".../hci1", ".../hci1/dev_X" is under
// it but ".../hci10/dev_X" is not, nor is the adapter's own path.
bool under(std::string_view adapter, std::string_view path) {
  return path.size() > adapter.size() && path.substr(0, adapter.size()) == adapter && path[adapter.size()] == '/';
}

}  // namespace

RequestOptions request_options(GVariant* options) {
  RequestOptions out;
  const char* device = nullptr;
  // "&o" lends a pointer into `options`, so the path is copied at once. A missing key or one of
  // another type leaves the default.
  if (g_variant_lookup(options, "device", "&o", &device)) out.device = device;
  guint16 offset = 0;
  if (g_variant_lookup(options, "offset", "q", &offset)) out.offset = offset;
  return out;
}

Bytes written_value(GVariant* value) {
  gsize n = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
  return Bytes(data, data + n);
}

std::optional<BusChange> properties_changed(std::string_view adapter, std::string_view path, GVariant* params) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return std::nullopt;
  const char* iface = nullptr;
  GVariant* changed_raw = nullptr;
  // "&s" borrows from params, while "@a{sv}" returns a new reference that `changed` releases; the
  // null skips the invalidated names.
  g_variant_get(params, "(&s@a{sv}@as)", &iface, &changed_raw, nullptr);
  VariantPtr changed(changed_raw);
  gboolean b = FALSE;
  // The signal concerns one interface, so it yields at most one change; if Powered is not among
  // the changed properties, there is none.
  if (g_strcmp0(iface, kAdapter) == 0 && adapter == path && g_variant_lookup(changed.v, "Powered", "b", &b))
    return BusChange{BusChange::Kind::AdapterPowered, {}, b != FALSE};
  if (g_strcmp0(iface, kDevice) == 0 && under(adapter, path) && g_variant_lookup(changed.v, "Connected", "b", &b))
    return BusChange{b ? BusChange::Kind::DeviceConnected : BusChange::Kind::DeviceGone, std::string(path), false};
  return std::nullopt;
}

std::vector<BusChange> object_manager_signal(std::string_view adapter, std::string_view signal, GVariant* params) {
  std::vector<BusChange> out;
  if (signal == "InterfacesRemoved" && g_variant_is_of_type(params, G_VARIANT_TYPE("(oas)"))) {
    const char* path = nullptr;
    GVariant* ifaces_raw = nullptr;
    g_variant_get(params, "(&o@as)", &path, &ifaces_raw);
    VariantPtr ifaces(ifaces_raw);
    gsize n = 0;
    const gchar** names = g_variant_get_strv(ifaces.v, &n);
    for (gsize i = 0; i < n; ++i) {
      // Devices are not compared with the adapter here; the backend's device_gone ignores paths it
      // has no record of.
      if (g_strcmp0(names[i], kDevice) == 0) out.push_back({BusChange::Kind::DeviceGone, path, false});
      if (g_strcmp0(names[i], kAdapter) == 0 && adapter == path)
        out.push_back({BusChange::Kind::AdapterPowered, {}, false});
    }
    // Frees the array alone, as its strings belong to `ifaces`.
    g_free(names);
  } else if (signal == "InterfacesAdded" && g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
    const char* path = nullptr;
    GVariant* ifaces_raw = nullptr;
    g_variant_get(params, "(&o@a{sa{sv}})", &path, &ifaces_raw);
    VariantPtr ifaces(ifaces_raw);
    if (VariantPtr dev(g_variant_lookup_value(ifaces.v, kDevice, G_VARIANT_TYPE("a{sv}"))); dev.v) {
      gboolean b = FALSE;
      // A device that appears unconnected adds no change; its later Connected change arrives
      // through PropertiesChanged.
      if (under(adapter, path) && g_variant_lookup(dev.v, "Connected", "b", &b) && b)
        out.push_back({BusChange::Kind::DeviceConnected, path, false});
    }
    // Our adapter back (plugged in again, bluetoothd restarted): its power
    // says whether the service must be published again.
    if (VariantPtr ad(g_variant_lookup_value(ifaces.v, kAdapter, G_VARIANT_TYPE("a{sv}"))); ad.v) {
      gboolean b = FALSE;
      if (adapter == path && g_variant_lookup(ad.v, "Powered", "b", &b))
        out.push_back({BusChange::Kind::AdapterPowered, {}, b != FALSE});
    }
  }
  return out;
}

std::optional<ManagedAdapter> find_le_adapter(GVariant* objects) {
  ManagedAdapter found;
  const gsize n = g_variant_n_children(objects);
  // The null type accepts a value of whatever type, so this tests presence alone.
  auto has = [](GVariant* ifaces, const char* name) {
    VariantPtr v(g_variant_lookup_value(ifaces, name, nullptr));
    return v.v != nullptr;
  };
  for (gsize i = 0; i < n && found.path.empty(); ++i) {
    const char* path = nullptr;
    GVariant* ifaces_raw = nullptr;
    VariantPtr entry(g_variant_get_child_value(objects, i));
    g_variant_get(entry.v, "{&o@a{sa{sv}}}", &path, &ifaces_raw);
    VariantPtr ifaces(ifaces_raw);
    if (has(ifaces.v, kAdapter) && has(ifaces.v, "org.bluez.GattManager1") &&
        has(ifaces.v, "org.bluez.LEAdvertisingManager1"))
      found.path = path;
  }
  if (found.path.empty()) return std::nullopt;
  // Needs a second pass because the dictionary may list a device before its adapter, when
  // found.path is not yet known.
  for (gsize i = 0; i < n; ++i) {
    const char* path = nullptr;
    GVariant* ifaces_raw = nullptr;
    VariantPtr entry(g_variant_get_child_value(objects, i));
    g_variant_get(entry.v, "{&o@a{sa{sv}}}", &path, &ifaces_raw);
    VariantPtr ifaces(ifaces_raw);
    VariantPtr dev(g_variant_lookup_value(ifaces.v, kDevice, G_VARIANT_TYPE("a{sv}")));
    gboolean connected = FALSE;
    if (dev.v && under(found.path, path) && g_variant_lookup(dev.v, "Connected", "b", &connected) && connected)
      found.connected_devices.emplace_back(path);
  }
  return found;
}

}  // namespace qmr::ble::bluez
