/*
 * Serves one GATT service and its advertisement through BlueZ. The factory opens a connection,
 * picks an adapter and hands both to the peripheral, whose own thread runs a GLib loop. Method
 * calls and signals from bluetoothd arrive on that thread and become events on the channel, and
 * reads and writes are answered later through the reply each event carries. Public methods reach
 * the shared tables through on_loop but make blocking bus calls on the caller's thread, leaving
 * the loop free to answer bluetoothd meanwhile. Characteristics can be updated once add_service
 * has filled the table.
 */
#include "platform/ble/bluez_peripheral.hpp"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/ble/bluez_parse.hpp"

namespace qmr::ble {
namespace {

using bluez::VariantPtr;

constexpr const char* kBluez = "org.bluez";
// The object manager root named in RegisterApplication; the service and characteristic paths must
// lie beneath it.
constexpr const char* kAppPath = "/org/quillmere/agent";
constexpr const char* kServicePath = "/org/quillmere/agent/service0";
constexpr const char* kAdvertPath = "/org/quillmere/agent/advertisement0";
constexpr const char* kGattChr = "org.bluez.GattCharacteristic1";
constexpr const char* kGattSvc = "org.bluez.GattService1";
constexpr const char* kAdvert = "org.bluez.LEAdvertisement1";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr int kCallTimeoutMs = 10000;

// GDBus checks incoming calls against this description before it calls the handlers, so
// handle_method unpacks arguments without testing their types. A method or property added to the
// handlers must be declared here too.
constexpr const char* kIntrospection = R"(<node>
 <interface name='org.freedesktop.DBus.ObjectManager'>
  <method name='GetManagedObjects'><arg type='a{oa{sa{sv}}}' direction='out'/></method>
 </interface>
 <interface name='org.bluez.GattService1'>
  <property name='UUID' type='s' access='read'/>
  <property name='Primary' type='b' access='read'/>
 </interface>
 <interface name='org.bluez.GattCharacteristic1'>
  <method name='ReadValue'><arg type='a{sv}' direction='in'/><arg type='ay' direction='out'/></method>
  <method name='WriteValue'><arg type='ay' direction='in'/><arg type='a{sv}' direction='in'/></method>
  <method name='StartNotify'/>
  <method name='StopNotify'/>
  <property name='UUID' type='s' access='read'/>
  <property name='Service' type='o' access='read'/>
  <property name='Flags' type='as' access='read'/>
 </interface>
 <interface name='org.bluez.LEAdvertisement1'>
  <method name='Release'/>
  <property name='Type' type='s' access='read'/>
  <property name='ServiceUUIDs' type='as' access='read'/>
  <property name='LocalName' type='s' access='read'/>
 </interface>
</node>)";

// Frees the error at scope end. Use one object per call, since GLib expects the error pointer to
// be null on entry.
struct GErrorPtr {
  GError* e = nullptr;
  ~GErrorPtr() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
};

// The library's text for a D-Bus failure.
std::string error_text(GError* e) {
  if (!e) return "erreur D-Bus inconnue";
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return "BlueZ absent : aucun service org.bluez sur le bus système";
  const bool denied = g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
  // Removes the "GDBus.Error:<name>: " prefix in place, leaving the remote message. The error's
  // code is untouched.
  g_dbus_error_strip_remote_error(e);
  std::string msg = e->message ? e->message : "";
  if (denied) return "accès à BlueZ refusé : " + msg;
  return msg;
}

// A null error means the call succeeded and counts as not denied.
bool is_access_denied(GError* e) { return e && g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED); }

// Opens a separate connection rather than GLib's shared one, so its owner can close it without
// cutting off other users of the bus in this process. Returns null with `error` set on failure;
// otherwise the caller owns the reference.
GDBusConnection* open_system_bus(GError** error) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (!address) return nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_free(address);
  // With this off, losing the bus does not terminate the process.
  if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// The result is a floating reference, consumed by the builder or call it is passed to; the same
// holds for byte_array.
GVariant* string_array(const std::vector<std::string>& v) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& s : v) g_variant_builder_add(&b, "s", s.c_str());
  return g_variant_builder_end(&b);
}

GVariant* byte_array(const Bytes& v) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, v.data(), v.size(), 1);
}

// Translates the property bits into BlueZ's flag names; bits combine, so read plus notify gives
// {"read", "notify"}.
std::vector<std::string> flags_of(std::uint8_t props) {
  std::vector<std::string> f;
  if (props & kPropRead) f.emplace_back("read");
  if (props & kPropWriteWithoutResponse) f.emplace_back("write-without-response");
  if (props & kPropWrite) f.emplace_back("write");
  if (props & kPropNotify) f.emplace_back("notify");
  return f;
}

struct Chr {
  std::string path;
  CharacteristicDef def;
};

// Takes over the caller's reference to the connection. The tables have no lock of their own: they
// belong to the loop thread, and other threads go through on_loop.
class BluezPeripheral final : public Peripheral {
 public:
  BluezPeripheral(GDBusConnection* conn, std::string adapter, std::shared_ptr<EventChannel> events,
                  std::vector<std::string> connected)
      : conn_(conn), adapter_(std::move(adapter)), events_(std::move(events)) {
    // Filled before the thread starts, so no hand-over is needed. Devices already connected are
    // numbered in list order, from 1.
    for (auto& d : connected) {
      devices_[d].connected = true;
      devices_[d].connected_seq = ++seq_;
    }
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    GError* e = nullptr;
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, &e);
    // A failed parse leaves info_ null; add_service and start_advertising then refuse, while the
    // rest still works.
    if (!info_) g_error_free(e);
    thread_ = std::thread([this] {
      // GDBus delivers signals and method calls to the context that was thread-default when they
      // were subscribed or registered. This makes it ctx_ for whatever on_loop runs.
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    // Returns after the subscriptions are made, which also means the loop is running when the
    // constructor ends.
    on_loop([this] { subscribe_signals(); });
  }

  ~BluezPeripheral() override {
    events_->close();
    // Callbacks run on this same thread, so none can be halfway through while its subscription or
    // object is removed.
    on_loop([this] {
      for (guint id : signal_ids_) g_dbus_connection_signal_unsubscribe(conn_, id);
      unexport_all();
      if (advert_id_) g_dbus_connection_unregister_object(conn_, advert_id_);
      advert_id_ = 0;
    });
    // Must follow the on_loop call above, which needs a running loop to finish. After the join no
    // callback can use `this`, and the connection and context can be released.
    g_main_loop_quit(loop_);
    thread_.join();
    // Closing our connection makes bluetoothd drop the application and the
    // advertisement it registered for us.
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    if (info_) g_dbus_node_info_unref(info_);
  }

  // Asks bluetoothd on each call instead of keeping a copy. Blocks the calling thread, up to
  // kCallTimeoutMs, and touches none of the loop thread's tables.
  Result<bool> is_powered() override {
    GErrorPtr e;
    VariantPtr r(g_dbus_connection_call_sync(conn_, kBluez, adapter_.c_str(), "org.freedesktop.DBus.Properties",
                                             "Get", g_variant_new("(ss)", kAdapter, "Powered"),
                                             G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                             nullptr, e.out()));
    if (!r.v) return fail(error_text(e.e));
    GVariant* inner = nullptr;
    g_variant_get(r.v, "(v)", &inner);
    VariantPtr value(inner);
    // Reading a boolean from a variant of another type is a GLib programming error, so an odd
    // reply becomes a failure here.
    if (!g_variant_is_of_type(value.v, G_VARIANT_TYPE_BOOLEAN)) return fail("réponse Powered invalide");
    return g_variant_get_boolean(value.v) != FALSE;
  }

  // Replaces the service as a whole: old objects are withdrawn, new ones exported, and then BlueZ
  // is told. On failure the new definition and any exported objects remain, and the next call
  // clears them.
  Result<void> add_service(const ServiceDef& service) override {
    if (!info_) return fail("description D-Bus invalide");
    bool exported = false;
    on_loop([&] {
      // Must come first: the new objects reuse the same paths, and GDBus refuses to register an
      // interface twice at one path.
      unexport_all();
      service_ = service;
      chrs_.clear();
      // The index makes the path unique, so the third characteristic lands at
      // ".../service0/char2".
      for (std::size_t i = 0; i < service.characteristics.size(); ++i)
        chrs_.push_back(Chr{std::string(kServicePath) + "/char" + std::to_string(i), service.characteristics[i]});
      exported = export_object(kAppPath, "org.freedesktop.DBus.ObjectManager") &&
                 export_object(kServicePath, kGattSvc);
      // After one failure the rest are skipped. Those already exported stay in object_ids_ for the
      // next unexport_all.
      for (const auto& c : chrs_) exported = exported && export_object(c.path.c_str(), kGattChr);
    });
    if (!exported) return fail("objets GATT non publiés sur D-Bus");
    // A registration from before a power cycle may still stand.
    if (app_registered_.exchange(false)) (void)call_adapter("org.bluez.GattManager1", "UnregisterApplication",
                                                     g_variant_new("(o)", kAppPath));
    // bluetoothd calls GetManagedObjects back before it answers this, and the loop thread serves
    // that call. Made from the loop thread, this would block until the timeout.
    if (auto r = call_adapter("org.bluez.GattManager1", "RegisterApplication",
                              g_variant_new("(oa{sv})", kAppPath, nullptr));
        !r)
      return r;
    // Set after success alone, so a failed registration is not unregistered next time.
    app_registered_ = true;
    return success();
  }

  // Can be called again to change the name or UUIDs: the stored values are replaced and the
  // advertisement is registered afresh, which makes bluetoothd read them again.
  Result<void> start_advertising(const std::string& local_name, const std::vector<Uuid>& service_uuids) override {
    if (!info_) return fail("description D-Bus invalide");
    bool exported = true;
    on_loop([&] {
      advert_name_ = local_name;
      advert_uuids_.clear();
      for (const auto& u : service_uuids) advert_uuids_.push_back(u.str());
      // The object is exported once and kept across calls, since get_property reads the current
      // members. An id of 0 means not exported, so a failed attempt is retried next time.
      if (!advert_id_) {
        exported = false;
        advert_id_ = register_object(kAdvertPath, kAdvert);
        exported = advert_id_ != 0;
      }
    });
    if (!exported) return fail("annonce non publiée sur D-Bus");
    // The old registration goes first, because the same path can't be registered twice. Its result
    // is ignored, as bluetoothd may have dropped it already.
    if (advert_registered_.exchange(false))
      (void)call_adapter("org.bluez.LEAdvertisingManager1", "UnregisterAdvertisement", g_variant_new("(o)", kAdvertPath));
    if (auto r = call_adapter("org.bluez.LEAdvertisingManager1", "RegisterAdvertisement",
                              g_variant_new("(oa{sv})", kAdvertPath, nullptr));
        !r)
      return r;
    advert_registered_ = true;
    return success();
  }

  // Success means the signal was handed to the connection; it does not tell whether a device was
  // subscribed or received the value.
  Result<void> update_characteristic(const Uuid& characteristic, const Bytes& value) override {
    std::string path;
    // Copies the path out, because chrs_ may be replaced on the loop thread once this returns. If
    // two characteristics share a UUID, the later one is used.
    on_loop([&] {
      for (const auto& c : chrs_)
        if (c.def.uuid == characteristic) path = c.path;
    });
    if (path.empty()) return fail("caractéristique inconnue : " + characteristic.str());
    // BlueZ turns a change of Value into a notification to every subscriber.
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Value", byte_array(value));
    GErrorPtr e;
    if (!g_dbus_connection_emit_signal(conn_, nullptr, path.c_str(), "org.freedesktop.DBus.Properties",
                                       "PropertiesChanged",
                                       g_variant_new("(sa{sv}as)", kGattChr, &changed, nullptr), e.out()))
      return fail(error_text(e.e));
    return success();
  }

 private:
  // A record stays after a disconnect with `connected` false, and a reconnection reuses it with a
  // new number.
  struct Device {
    bool connected = false;
    // Grows with each connection, so the higher number is the more recent; start_notify relies on
    // this order.
    std::uint64_t connected_seq = 0;
    std::set<std::string> subscribed;  // characteristic paths
  };

  // Lives on the stack of the waiting on_loop call, which keeps both it and the function behind
  // `f` alive until `done` is set. `done` is guarded by jobs_mutex_.
  struct Job {
    const std::function<void()>* f;
    bool done = false;
  };

  // Runs `f` on the peripheral's thread and waits for it. The hand-over goes
  // through our own mutex, not only GLib's, so ThreadSanitizer sees it too.
  void on_loop(const std::function<void()>& f) {
    // On the loop thread the function runs directly; queueing it there would wait for a loop that
    // is itself waiting.
    if (std::this_thread::get_id() == thread_.get_id()) {
      f();
      return;
    }
    Job job{&f};
    {
      std::lock_guard l(jobs_mutex_);
      jobs_.push_back(&job);
    }
    // One run may serve jobs queued by several callers, so a later run can find the queue empty,
    // which is harmless.
    g_main_context_invoke(ctx_, &BluezPeripheral::run_jobs, this);
    std::unique_lock l(jobs_mutex_);
    // The predicate is tested under the mutex, so a job that finishes before the wait begins is
    // still noticed, and the wake-up for another caller's job is ignored.
    jobs_done_.wait(l, [&] { return job.done; });
  }

  static gboolean run_jobs(gpointer self) {
    auto* p = static_cast<BluezPeripheral*>(self);
    for (;;) {
      Job* job = nullptr;
      {
        // The lock covers the queue alone and is released while the job runs, so other threads can
        // queue more in the meantime.
        std::lock_guard l(p->jobs_mutex_);
        if (p->jobs_.empty()) break;
        job = p->jobs_.front();
        p->jobs_.pop_front();
      }
      (*job->f)();
      std::lock_guard l(p->jobs_mutex_);
      // The last access to the job: once the lock is released, the waiting caller may return and
      // destroy it.
      job->done = true;
      p->jobs_done_.notify_all();
    }
    // Removes the one-shot source; each on_loop call adds its own.
    return G_SOURCE_REMOVE;
  }

  // Consumes the floating `params` and blocks until the reply or the timeout. The reply's content
  // is discarded and its type left open, so this suits methods whose outcome is just success or an
  // error.
  Result<void> call_adapter(const char* iface, const char* method, GVariant* params) {
    GErrorPtr e;
    VariantPtr r(g_dbus_connection_call_sync(conn_, kBluez, adapter_.c_str(), iface, method, params, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, e.out()));
    if (!r.v) return fail(error_text(e.e));
    return success();
  }

  // Must run on the loop thread so that calls to the object are dispatched there. Returns 0 on
  // failure. `info` belongs to info_, which therefore has to outlive the registration.
  guint register_object(const char* path, const char* iface) {
    // The third entry, the property setter, is null because the declared properties are all
    // read-only.
    static const GDBusInterfaceVTable vtable = {&BluezPeripheral::on_method, &BluezPeripheral::on_get_property,
                                                nullptr, {}};
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(info_, iface);
    GError* e = nullptr;
    guint id = g_dbus_connection_register_object(conn_, path, info, &vtable, this, nullptr, &e);
    if (e) g_error_free(e);
    return id;
  }

  // Records the id for unexport_all. The advertisement goes through register_object directly
  // instead, so replacing the service leaves it exported.
  bool export_object(const char* path, const char* iface) {
    guint id = register_object(path, iface);
    if (id) object_ids_.push_back(id);
    return id != 0;
  }

  void unexport_all() {
    for (guint id : object_ids_) g_dbus_connection_unregister_object(conn_, id);
    object_ids_.clear();
  }

  // The pointer refers into chrs_ and holds until the next add_service; null when the path is not
  // a characteristic.
  const Chr* chr_at(const char* path) const {
    for (const auto& c : chrs_)
      if (c.path == path) return &c;
    return nullptr;
  }

  // Gives the same three properties as get_property does one at a time, so a change to one belongs
  // in the other.
  GVariant* chr_properties(const Chr& c) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "UUID", g_variant_new_string(c.def.uuid.str().c_str()));
    g_variant_builder_add(&b, "{sv}", "Service", g_variant_new_object_path(kServicePath));
    g_variant_builder_add(&b, "{sv}", "Flags", string_array(flags_of(c.def.properties)));
    return g_variant_builder_end(&b);
  }

  // Builds the tree BlueZ reads during registration, path to interface to properties: a service
  // with two characteristics gives three entries. The "@" formats insert finished variants, and
  // ending a builder hands its content to the enclosing one.
  GVariant* managed_objects() const {
    GVariantBuilder objs;
    g_variant_builder_init(&objs, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    GVariantBuilder svc;
    g_variant_builder_init(&svc, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&svc, "{sv}", "UUID", g_variant_new_string(service_.uuid.str().c_str()));
    g_variant_builder_add(&svc, "{sv}", "Primary", g_variant_new_boolean(service_.primary));
    GVariantBuilder svc_ifaces;
    g_variant_builder_init(&svc_ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&svc_ifaces, "{s@a{sv}}", kGattSvc, g_variant_builder_end(&svc));
    g_variant_builder_add(&objs, "{o@a{sa{sv}}}", kServicePath, g_variant_builder_end(&svc_ifaces));
    for (const auto& c : chrs_) {
      GVariantBuilder ci;
      g_variant_builder_init(&ci, G_VARIANT_TYPE("a{sa{sv}}"));
      g_variant_builder_add(&ci, "{s@a{sv}}", kGattChr, chr_properties(c));
      g_variant_builder_add(&objs, "{o@a{sa{sv}}}", c.path.c_str(), g_variant_builder_end(&ci));
    }
    return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&objs));
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    static_cast<BluezPeripheral*>(self)->handle_method(path, iface, method, params, inv);
  }

  // Each branch must answer `inv` exactly once, or the bus caller waits until its own timeout.
  // GetManagedObjects and the advertisement come before the characteristic lookup because their
  // paths are not in chrs_.
  void handle_method(const gchar* path, const gchar* iface, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* inv) {
    if (g_strcmp0(method, "GetManagedObjects") == 0) {
      g_dbus_method_invocation_return_value(inv, managed_objects());
      return;
    }
    if (g_strcmp0(iface, kAdvert) == 0) {  // Release: bluetoothd dropped it
      // Keeps the next start_advertising from unregistering an advertisement that bluetoothd no
      // longer holds.
      advert_registered_ = false;
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    const Chr* c = chr_at(path);
    if (!c) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.NotSupported", "objet inconnu");
      return;
    }
    if (g_strcmp0(method, "ReadValue") == 0) {
      VariantPtr options(g_variant_get_child_value(params, 0));
      bluez::RequestOptions o = bluez::request_options(options.v);
      // The lambda keeps the invocation open until the receiver replies, so the loop does not wait
      // for the answer. No answer becomes Failed; an ATT error becomes NotSupported, whatever its
      // code.
      ReadRequest r{std::move(o.device), service_.uuid, c->def.uuid, o.offset,
                    Reply<ReadAnswer>([inv](std::optional<ReadAnswer> a) {
                      if (!a)
                        g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.Failed", "requête non traitée");
                      else if (a->result != AttResult::Success)
                        g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.NotSupported", "");
                      else
                        g_dbus_method_invocation_return_value(inv, g_variant_new("(@ay)", byte_array(a->value)));
                    })};
      events_->send(std::move(r));
      return;
    }
    if (g_strcmp0(method, "WriteValue") == 0) {
      VariantPtr value(g_variant_get_child_value(params, 0));
      VariantPtr options(g_variant_get_child_value(params, 1));
      bluez::RequestOptions o = bluez::request_options(options.v);
      // The bytes and device path are copied into the request, so it doesn't depend on `value` and
      // `options`, which are released on return.
      WriteRequest w{std::move(o.device), service_.uuid, c->def.uuid, o.offset,
                     bluez::written_value(value.v), Reply<AttResult>([inv](std::optional<AttResult> a) {
                       if (!a)
                         g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.Failed", "requête non traitée");
                       else if (*a != AttResult::Success)
                         g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.NotSupported", "");
                       else
                         g_dbus_method_invocation_return_value(inv, nullptr);
                     })};
      events_->send(std::move(w));
      return;
    }
    if (g_strcmp0(method, "StartNotify") == 0) {
      start_notify(*c);
      // Answered with success even when start_notify found no device to assign.
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (g_strcmp0(method, "StopNotify") == 0) {
      stop_notify(*c);
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.NotSupported", "");
  }

  // BlueZ's notify calls name no device: the one that subscribes is the
  // connected device not yet subscribed, the most recently connected first.
  void start_notify(const Chr& c) {
    // With A connected as 1 and B as 2, the first call for a characteristic picks B, the second A,
    // and a third finds nobody and sends no event. Numbers start at 1 and are unique, so the map's
    // order has no influence.
    std::string chosen;
    std::uint64_t best = 0;
    for (auto& [path, d] : devices_) {
      if (d.connected && !d.subscribed.count(c.path) && d.connected_seq >= best) {
        best = d.connected_seq;
        chosen = path;
      }
    }
    if (chosen.empty()) return;
    devices_[chosen].subscribed.insert(c.path);
    events_->send(SubscriptionChanged{chosen, service_.uuid, c.def.uuid, true});
  }

  // StopNotify comes only when the last subscriber stops: all of them go.
  void stop_notify(const Chr& c) {
    // erase returns how many entries it removed, so devices that were not subscribed get no event.
    for (auto& [path, d] : devices_) {
      if (d.subscribed.erase(c.path)) events_->send(SubscriptionChanged{path, service_.uuid, c.def.uuid, false});
    }
  }

  // Ends each subscription with its own event. May run twice for one device, as when Connected
  // turns false and the object is then removed: the second time the set is empty and nothing is
  // sent.
  void device_gone(const std::string& path) {
    auto it = devices_.find(path);
    if (it == devices_.end()) return;
    Device& d = it->second;
    d.connected = false;
    for (const auto& chr_path : d.subscribed) {
      // Subscriptions are kept by path, and add_service may have removed that path since; then
      // there is no UUID to report and the entry is dropped silently.
      if (const Chr* c = chr_at(chr_path.c_str()))
        events_->send(SubscriptionChanged{path, service_.uuid, c->def.uuid, false});
    }
    d.subscribed.clear();
  }

  void device_connected(const std::string& path) {
    Device& d = devices_[path];
    // A repeated report must not renumber the device, or it would jump ahead of later ones in
    // start_notify.
    if (d.connected) return;
    d.connected = true;
    d.connected_seq = ++seq_;
  }

  // Power changes go straight to the channel. Connections just update the table, and the receiver
  // learns of a lost device through the subscriptions that end.
  void apply(const bluez::BusChange& change) {
    switch (change.kind) {
      case bluez::BusChange::Kind::AdapterPowered: events_->send(PowerChanged{change.powered}); return;
      case bluez::BusChange::Kind::DeviceConnected: device_connected(change.device); return;
      case bluez::BusChange::Kind::DeviceGone: device_gone(change.device); return;
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface,
                                   const gchar* prop, GError** error, gpointer self) {
    return static_cast<BluezPeripheral*>(self)->get_property(path, iface, prop, error);
  }

  // Returns a floating value, or null with `error` set, as GDBus requires. A known interface with
  // an unknown property falls through to the error at the end.
  GVariant* get_property(const gchar* path, const gchar* iface, const gchar* prop, GError** error) {
    if (g_strcmp0(iface, kAdvert) == 0) {
      if (!g_strcmp0(prop, "Type")) return g_variant_new_string("peripheral");
      if (!g_strcmp0(prop, "ServiceUUIDs")) return string_array(advert_uuids_);
      if (!g_strcmp0(prop, "LocalName")) return g_variant_new_string(advert_name_.c_str());
    } else if (g_strcmp0(iface, kGattSvc) == 0) {
      if (!g_strcmp0(prop, "UUID")) return g_variant_new_string(service_.uuid.str().c_str());
      if (!g_strcmp0(prop, "Primary")) return g_variant_new_boolean(service_.primary);
    } else if (const Chr* c = chr_at(path)) {
      if (!g_strcmp0(prop, "UUID")) return g_variant_new_string(c->def.uuid.str().c_str());
      if (!g_strcmp0(prop, "Service")) return g_variant_new_object_path(kServicePath);
      if (!g_strcmp0(prop, "Flags")) return string_array(flags_of(c->def.properties));
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "propriété inconnue : %s", prop);
    return nullptr;
  }

  void subscribe_signals() {
    // No object path is given, so changes of all BlueZ objects arrive; bluez::properties_changed
    // picks out our adapter and the devices under it.
    signal_ids_.push_back(g_dbus_connection_signal_subscribe(
        conn_, kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &BluezPeripheral::on_properties_changed, this, nullptr));
    // The null member lets both InterfacesAdded and InterfacesRemoved through this one
    // subscription.
    signal_ids_.push_back(g_dbus_connection_signal_subscribe(
        conn_, kBluez, "org.freedesktop.DBus.ObjectManager", nullptr, "/", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &BluezPeripheral::on_object_manager, this, nullptr));
    // bluetoothd gone: every registration and connection went with it.
    signal_ids_.push_back(g_dbus_connection_signal_subscribe(
        conn_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kBluez,
        G_DBUS_SIGNAL_FLAGS_NONE, &BluezPeripheral::on_name_owner_changed, this, nullptr));
  }

  static void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* params, gpointer self) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
    const char* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", nullptr, nullptr, &new_owner);
    // The arguments are the name, the old owner and the new one. An empty new owner means
    // bluetoothd left the bus; its return is noticed later, when the adapter is announced again.
    if (new_owner && *new_owner == '\0') static_cast<BluezPeripheral*>(self)->bluez_gone();
  }

  // Sends the end of each subscription before the power event. device_gone neither adds nor erases
  // records, so calling it inside the loop is valid, and the map must be cleared after it, not
  // before.
  void bluez_gone() {
    for (auto& [path, d] : devices_) {
      if (d.connected) device_gone(path);
    }
    devices_.clear();
    // A restarted bluetoothd knows neither registration, so the next calls must register without
    // unregistering first.
    app_registered_ = false;
    advert_registered_ = false;
    events_->send(PowerChanged{false});
  }

  static void on_properties_changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                    GVariant* params, gpointer self) {
    static_cast<BluezPeripheral*>(self)->properties_changed(path, params);
  }

  void properties_changed(const gchar* path, GVariant* params) {
    if (auto change = bluez::properties_changed(adapter_, path ? path : "", params)) apply(*change);
  }

  static void on_object_manager(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                GVariant* params, gpointer self) {
    static_cast<BluezPeripheral*>(self)->object_manager_signal(signal, params);
  }

  void object_manager_signal(const gchar* signal, GVariant* params) {
    for (const auto& change : bluez::object_manager_signal(adapter_, signal ? signal : "", params)) apply(change);
  }

  // Owned: closed and released in the destructor, after the loop thread has ended.
  GDBusConnection* conn_;
  const std::string adapter_;
  std::shared_ptr<EventChannel> events_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
  // Guards jobs_ and the `done` flag of each job; the tables below are not covered by it.
  std::mutex jobs_mutex_;
  std::condition_variable jobs_done_;
  std::deque<Job*> jobs_;

  // Below: touched on the peripheral's thread only (on_loop from callers).
  ServiceDef service_;
  std::vector<Chr> chrs_;
  // Ids of the service's objects; the advertisement's is kept apart in advert_id_.
  std::vector<guint> object_ids_;
  guint advert_id_ = 0;
  std::string advert_name_;
  std::vector<std::string> advert_uuids_;
  std::vector<guint> signal_ids_;
  std::map<std::string, Device> devices_;
  std::uint64_t seq_ = 0;

  // Atomic because callers set these after registering while the loop thread clears them on
  // Release or when bluetoothd goes. exchange(false) reads and clears in one step.
  std::atomic<bool> app_registered_{false};
  std::atomic<bool> advert_registered_{false};
};

// Runs before a peripheral exists, on the caller's thread. A failed call and the lack of a
// suitable adapter give different texts.
Result<bluez::ManagedAdapter> find_adapter(GDBusConnection* conn) {
  GErrorPtr e;
  VariantPtr r(g_dbus_connection_call_sync(conn, kBluez, "/", "org.freedesktop.DBus.ObjectManager",
                                           "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, e.out()));
  if (!r.v) return fail(error_text(e.e));
  // The reply is a tuple of one; its child is the dictionary that find_le_adapter expects.
  VariantPtr objects(g_variant_get_child_value(r.v, 0));
  auto found = bluez::find_le_adapter(objects.v);
  if (!found) return fail("aucun adaptateur Bluetooth LE");
  return std::move(*found);
}

// Keeps one connection for authorization checks, apart from the one each peripheral receives, so
// closing a peripheral leaves it open.
class BluezFactory final : public PeripheralFactory {
 public:
  ~BluezFactory() override {
    if (probe_) g_object_unref(probe_);
  }

  // Allowed unless the bus refuses us org.bluez. An absent bluetoothd is
  // not a refusal: creating the peripheral then fails with its own text.
  int authorization() override {
    // Held during the Ping as well, so a second caller can wait as long as the first call takes.
    std::lock_guard l(mutex_);
    // A closed connection stays closed, for instance after the bus restarted, so it is replaced
    // before use.
    if (probe_ && g_dbus_connection_is_closed(probe_)) {
      g_object_unref(probe_);
      probe_ = nullptr;
    }
    if (!probe_) {
      GErrorPtr e;
      probe_ = open_system_bus(e.out());
      // An unreachable bus is no refusal either; create then reports it.
      if (!probe_) return kAuthAllowed;
    }
    GErrorPtr e;
    // A Ping is the cheapest message the bus policy still judges.
    VariantPtr r(g_dbus_connection_call_sync(probe_, kBluez, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                             nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, e.out()));
    // Timeouts and other errors count as allowed; nothing but the access-denied error means a
    // refusal.
    return is_access_denied(e.e) ? kAuthDenied : kAuthAllowed;
  }

  // Owns the connection until the peripheral takes it over, so a failed adapter search has to
  // close and release it here. Each call opens a new one.
  Result<std::unique_ptr<Peripheral>> create(std::shared_ptr<EventChannel> events) override {
    GErrorPtr e;
    GDBusConnection* conn = open_system_bus(e.out());
    if (!conn) return fail("bus système injoignable : " + error_text(e.e));
    auto adapter = find_adapter(conn);
    if (!adapter) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
      return fail(adapter.error());
    }
    auto p = std::make_unique<BluezPeripheral>(conn, adapter.value().path, std::move(events),
                                               adapter.value().connected_devices);
    return std::unique_ptr<Peripheral>(std::move(p));
  }

 private:
  std::mutex mutex_;
  GDBusConnection* probe_ = nullptr;
};

}  // namespace

std::shared_ptr<PeripheralFactory> make_bluez_peripheral_factory() { return std::make_shared<BluezFactory>(); }

}  // namespace qmr::ble
