// What bluetoothd hands the backend, as the backend reads it. Byte 0 picks
// the input, byte 1 the object path a signal comes from; the rest is the
// serialized GVariant, read as untrusted data as a D-Bus message would be:
//   0: WriteValue's parameters "(aya{sv})"    1: ReadValue's "(a{sv})"
//   2: PropertiesChanged, any type ("v")       3: InterfacesAdded, any type ("v")
//   4: InterfacesRemoved, any type ("v")       5: GetManagedObjects's "a{oa{sa{sv}}}"
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ble/bluez_parse.hpp"
#include "support/check.hpp"

namespace {

using namespace qmr::ble;

constexpr std::string_view kAdapter = "/org/bluez/hci0";
// Object paths a signal may come from (D-Bus checks a message's path).
constexpr const char* kPaths[] = {"/org/bluez/hci0", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", "/org/bluez/hci01",
                                  "/org/bluez/hci0/dev_11/service0001", "/org/bluez", "/"};

// The slash test keeps out neighbours sharing the prefix: "/org/bluez/hci01" has '1' where '/'
// must stand. The adapter's own path is refused as well.
bool under_adapter(std::string_view path) {
  return path.size() > kAdapter.size() && path.starts_with(kAdapter) && path[kAdapter.size()] == '/';
}

// Takes over one full reference and drops it at scope end. Copying is deleted because two owners
// would unref the same reference twice.
struct Owned {
  GVariant* v;
  explicit Owned(GVariant* x) : v(x) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { g_variant_unref(v); }
};

GVariant* untrusted(const char* type, const std::uint8_t* data, std::size_t size) {
  GBytes* bytes = g_bytes_new(data, size);
  // FALSE marks the bytes as not known to be in normal form, so GLib checks them on access and
  // gives default values for malformed parts. The sink turns the floating reference into one the
  // caller owns; the variant keeps its own hold on the bytes.
  GVariant* v = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE));
  g_bytes_unref(bytes);
  return v;
}

void check_options(const bluez::RequestOptions& o) {
  QMR_CHECK(o.offset <= 0xFFFF, "décalage hors de 16 bits");
  QMR_CHECK(o.device.empty() || g_variant_is_object_path(o.device.c_str()), "appareil qui n'est pas un chemin");
}

// A power change concerns the adapter and must name no device; the other kinds must carry a valid
// object path.
void check_change(const bluez::BusChange& c) {
  if (c.kind == bluez::BusChange::Kind::AdapterPowered) {
    QMR_CHECK(c.device.empty(), "alimentation attribuée à un appareil");
  } else {
    QMR_CHECK(g_variant_is_object_path(c.device.c_str()), "appareil qui n'est pas un chemin");
  }
}

}  // namespace

// A GLib critical is a call that broke its contract: a finding, not noise.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Makes criticals abort the process, which the fuzzer then reports as a crash.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned which = data[0] % 6;
  // The modulo maps any byte onto the table, so the path is always well formed even though the
  // body is arbitrary.
  const std::string_view path = kPaths[data[1] % std::size(kPaths)];
  data += 2;
  size -= 2;

  switch (which) {
    case 0: {
      Owned params(untrusted("(aya{sv})", data, size));
      // g_variant_get_child_value returns a new reference, so each child needs an Owned of its own
      // beside its parent's.
      Owned value(g_variant_get_child_value(params.v, 0));
      Owned options(g_variant_get_child_value(params.v, 1));
      const Bytes bytes = bluez::written_value(value.v);
      // The length is compared first, so the loop below can index `bytes` and the variant's
      // children together.
      QMR_CHECK(bytes.size() == g_variant_n_children(value.v), "valeur écrite tronquée");
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        Owned b(g_variant_get_child_value(value.v, i));
        QMR_CHECK(bytes[i] == g_variant_get_byte(b.v), "valeur écrite altérée");
      }
      check_options(bluez::request_options(options.v));
      break;
    }
    case 1: {
      Owned params(untrusted("(a{sv})", data, size));
      Owned options(g_variant_get_child_value(params.v, 0));
      check_options(bluez::request_options(options.v));
      break;
    }
    case 2: {
      // The box carries its own type string, so the parser also meets parameters of types the
      // signal would not have.
      Owned boxed(untrusted("v", data, size));
      Owned params(g_variant_get_variant(boxed.v));
      // No change is an accepted outcome; only a reported one is checked against the path the
      // signal came from.
      if (auto c = bluez::properties_changed(kAdapter, path, params.v)) {
        check_change(*c);
        if (c->kind == bluez::BusChange::Kind::AdapterPowered) {
          QMR_CHECK(path == kAdapter, "alimentation d'un autre adaptateur");
        } else {
          QMR_CHECK(under_adapter(path) && c->device == path, "appareil d'un autre adaptateur");
        }
      }
      break;
    }
    case 3:
    // Both signals share the unboxing. Here the object concerned is named inside the parameters,
    // so `path` plays no part.
    case 4: {
      Owned boxed(untrusted("v", data, size));
      Owned params(g_variant_get_variant(boxed.v));
      const auto changes =
          bluez::object_manager_signal(kAdapter, which == 3 ? "InterfacesAdded" : "InterfacesRemoved", params.v);
      if (which == 3) QMR_CHECK(changes.size() <= 2, "trop de changements pour un objet ajouté");
      for (const auto& c : changes) {
        check_change(c);
        // An added device is held to the adapter by the path in the change itself.
        if (which == 3 && c.kind == bluez::BusChange::Kind::DeviceConnected)
          QMR_CHECK(under_adapter(c.device), "appareil ajouté hors de l'adaptateur");
        if (which == 3) QMR_CHECK(c.kind != bluez::BusChange::Kind::DeviceGone, "appareil perdu à l'ajout");
        // A removal may report a loss, such as power going off, but not a connection or power
        // coming on.
        if (which == 4) {
          const bool comes = c.kind == bluez::BusChange::Kind::DeviceConnected ||
                             (c.kind == bluez::BusChange::Kind::AdapterPowered && c.powered);
          QMR_CHECK(!comes, "connexion au retrait");
        }
      }
      break;
    }
    case 5: {
      Owned objects(untrusted("a{oa{sa{sv}}}", data, size));
      // Finding no adapter passes; a found one must have a valid path.
      if (auto found = bluez::find_le_adapter(objects.v)) {
        QMR_CHECK(g_variant_is_object_path(found->path.c_str()), "adaptateur qui n'est pas un chemin");
        // With the slash, a device below "/org/bluez/hci01" does not count as one of
        // "/org/bluez/hci0".
        const std::string prefix = found->path + "/";
        for (const auto& d : found->connected_devices)
          QMR_CHECK(d.starts_with(prefix), "appareil hors de l'adaptateur");
      }
      break;
    }
  }
  return 0;
}
