/*
 * Asks for a screen lock and reports whether the screen is locked, talking D-Bus to a screen saver
 * on the session bus and to logind on the system bus. lock_now tries the screen saver first and
 * falls back to logind; screen_is_locked asks logind first and turns to the screen saver unless
 * logind says locked. Both get their bus from connect, which keeps one connection per bus and
 * spaces out failed dials, and their logind session from find_session, which remembers a success.
 * Threads share that state under one mutex, but make their method calls on a connection reference
 * of their own.
 */
#include "platform/system/session_control.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <variant>

namespace qmr::sys {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";
constexpr const char* kLogindUser = "org.freedesktop.login1.User";

// Where one locker is reached. find_screen_saver returns a pointer into the static table below, so
// callers may keep it without owning it.
struct ScreenSaver {
  const char* name;
  const char* path;
  const char* iface;
};
// GNOME's own locker first: on GNOME, org.freedesktop.ScreenSaver belongs to a
// proxy that only handles inhibitions.
constexpr ScreenSaver kScreenSavers[] = {
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
};

// Gives back one reference, so a pointer put into Connection must bring a reference of its own.
struct GObjectFree {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectFree>;
using Variant = std::unique_ptr<GVariant, VariantFree>;
using Error = std::unique_ptr<GError, ErrorFree>;

// `id` is what LockSession takes, `path` the object whose LockedHint is read; find_session fills
// in both or returns no session.
struct Session {
  std::string id;
  std::string path;
};

// True only when the bus itself reports that nobody owns the name. A timeout or an error from
// logind gives false, as does a null error, so find_session goes on to its next way of looking.
bool logind_absent(const GError* e) {
  return e != nullptr && (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
}

// The session bus address without GLib's fall-back of starting a bus through
// dbus-launch: a desktop session always advertises its bus.
std::optional<std::string> session_bus_address() {
  // A non-empty variable wins unchecked; a bad address shows up as a failed dial in connect.
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (env != nullptr && *env != '\0') return std::string(env);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    // With the error code, exists() returns false instead of throwing when the directory cannot be
    // read.
    std::error_code ec;
    std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
    if (std::filesystem::exists(socket, ec)) {
      // Characters such as a comma have a meaning in D-Bus addresses and must be escaped.
      // XDG_RUNTIME_DIR=/run/user/1000 gives unix:path=/run/user/1000/bus.
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

std::optional<std::string> system_bus_address() {
  // Only works out the address; whether a bus listens there is learnt when open_connection dials
  // it.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) return std::nullopt;
  std::string out(address);
  g_free(address);
  return out;
}

}  // namespace

struct DesktopSessionControl::Impl {
  SessionTimeouts timeouts;

  // One bus as we reach it: kept once connected; after a failed dial, not
  // dialled again (but for a lock) before `retry_at`.
  struct Bus {
    Connection connection;
    std::optional<Instant> retry_at;
    // Zero means no failure since the last good connection; connect then starts again from
    // redial_first.
    Duration wait{};
  };

  std::mutex mutex;  // guards the members below; never held across a call
  Bus session_bus;
  Bus system_bus;
  std::optional<Session> session;

  // Connects and authenticates within the call timeout: a bus that accepts
  // but never answers must not hang us. The connection is made on a private
  // main context so that no other loop sees its callbacks.
  GDBusConnection* open_connection(const std::string& address) {
    // Lives on this stack frame while the callback writes to it, so the function must not return
    // before `done` is set, not even after a timeout.
    struct Attempt {
      GDBusConnection* connection = nullptr;
      bool done = false;
    } attempt;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    // The message-bus flag makes GLib introduce us to the bus (Hello); without that the bus would
    // not route our method calls. The thread-default context pushed above is where the callback
    // arrives, so the loop below must iterate that same context.
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* a = static_cast<Attempt*>(data);
          a->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
          a->done = true;
        },
        &attempt);
    // Milliseconds, as GLib expects. The timer sits on the private context too, so it also wakes
    // the blocking iteration below.
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeouts.call.count()));
    g_source_set_callback(
        timer, [](gpointer c) {
          g_cancellable_cancel(static_cast<GCancellable*>(c));
          return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(timer, context);
    // After a cancel the callback still comes, with a failure.
    while (!attempt.done) g_main_context_iteration(context, TRUE);
    // The source holds the cancellable as a bare pointer, so it is removed before our reference to
    // the cancellable is dropped.
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return attempt.connection;
  }

  // Our own connections rather than GLib's shared ones: those end the process
  // when their bus goes away. `at_once` dials even while a failed bus waits.
  Connection connect(bool system, bool at_once) {
    // Held through the dial as well: a second thread waits here, then finds the new connection or
    // the new retry_at instead of dialling alongside.
    std::lock_guard lock(mutex);
    Bus& bus = system ? system_bus : session_bus;
    if (bus.connection && !g_dbus_connection_is_closed(bus.connection.get())) {
      // The caller gets its own reference, so another thread that drops a closed connection from
      // `bus` cannot free it in the middle of a call.
      return Connection(static_cast<GDBusConnection*>(g_object_ref(bus.connection.get())));
    }
    if (bus.connection) {
      // It went away (a restarted bus): dial again at once.
      bus.connection.reset();
      bus.retry_at.reset();
      bus.wait = Duration{};
    }
    const Instant now = timeouts.clock->now();
    if (!at_once && bus.retry_at && now < *bus.retry_at) return nullptr;
    std::optional<std::string> address = system ? system_bus_address() : session_bus_address();
    GDBusConnection* c = address ? open_connection(*address) : nullptr;
    if (c == nullptr) {
      // With the default timeouts the waits run 10 s, 20 s, 40 s, 80 s, 160 s, then 300 s, since
      // 320 s is cut to redial_max. A missing address counts as a failure, and so does a failed
      // dial made for a lock. The wait counts from `now`, taken before the dial.
      bus.wait = bus.wait == Duration{} ? Duration(timeouts.redial_first)
                                        : std::min<Duration>(bus.wait * 2, timeouts.redial_max);
      bus.retry_at = now + bus.wait;
      return nullptr;
    }
    // With exit-on-close set, GLib would end the process when the bus goes away; connect handles a
    // closed connection itself.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    // The reference from the dial stays in `bus`; the one returned below is a second.
    bus.connection.reset(c);
    bus.retry_at.reset();
    bus.wait = Duration{};
    return Connection(static_cast<GDBusConnection*>(g_object_ref(c)));
  }

  Variant call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* params, const char* reply_type, Error* error) {
    // A null `reply_type` accepts any reply, and a floating `params` is consumed by the call. The
    // result is null exactly when the call failed, a reply of another type than asked for
    // included.
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, dest, path, iface, method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeouts.call.count()), nullptr, &e);
    // Also clears an earlier error on success, so one Error can serve several calls in turn and
    // describes the latest.
    if (error != nullptr) error->reset(e);
    else if (e != nullptr) g_error_free(e);
    return Variant(reply);
  }

  Variant get_property(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                       const char* name, const char* type, Error* error) {
    Variant reply = call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", iface, name), "(v)", error);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    Variant owned(value);
    // A value of another type is treated as missing, which lets callers unpack without checking.
    // `error` stays empty in this case, so a null result does not imply an error.
    if (!g_variant_is_of_type(owned.get(), G_VARIANT_TYPE(type))) return nullptr;
    return owned;
  }

  // The first screen saver that owns its name on the session bus.
  const ScreenSaver* find_screen_saver(GDBusConnection* bus) {
    for (const ScreenSaver& s : kScreenSavers) {
      // Asks the bus rather than the locker: NameHasOwner does not start a service, whereas
      // calling an absent but activatable name could.
      Variant reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", s.name), "(b)", nullptr);
      if (!reply) continue;
      gboolean owned = FALSE;
      g_variant_get(reply.get(), "(b)", &owned);
      if (owned) return &s;
    }
    return nullptr;
  }

  // Our logind session, or the lock code that says why there is none. A
  // session once found is kept: it does not change while we run.
  std::variant<Session, std::int32_t> find_session(GDBusConnection* bus) {
    {
      // Released before the calls below, so two threads may search at the same time; each then
      // stores what it found.
      std::lock_guard lock(mutex);
      if (session) return *session;
    }
    Error error;
    std::optional<Session> found;

    const char* env_id = std::getenv("XDG_SESSION_ID");
    // Not UTF-8: no D-Bus text can carry it, so it names no session.
    if (env_id != nullptr && *env_id != '\0' && g_utf8_validate(env_id, -1, nullptr)) {
      Variant reply = call(bus, kLogind, kLogindPath, kLogindManager, "GetSession", g_variant_new("(s)", env_id),
                           "(o)", &error);
      if (reply) {
        const gchar* path = nullptr;
        g_variant_get(reply.get(), "(&o)", &path);
        // `path` points into `reply`; Session copies it before the reply is released.
        found = Session{env_id, path};
      } else if (logind_absent(error.get())) {
        return kLockNoLogind;
      }
    }

    if (!found) {
      Variant reply = call(bus, kLogind, kLogindPath, kLogindManager, "GetSessionByPID",
                           g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)", &error);
      if (reply) {
        const gchar* path = nullptr;
        g_variant_get(reply.get(), "(&o)", &path);
        // GetSessionByPID yields just the object path, but LockSession needs the id. Without a
        // readable, non-empty id, the user's display session is tried next.
        Variant id = get_property(bus, kLogind, path, kLogindSession, "Id", "s", nullptr);
        if (id && *g_variant_get_string(id.get(), nullptr) != '\0') {
          found = Session{g_variant_get_string(id.get(), nullptr), path};
        }
      } else if (logind_absent(error.get())) {
        return kLockNoLogind;
      }
    }

    if (!found) {
      Variant reply = call(bus, kLogind, kLogindPath, kLogindManager, "GetUser",
                           g_variant_new("(u)", static_cast<guint32>(::getuid())), "(o)", &error);
      if (reply) {
        const gchar* user_path = nullptr;
        g_variant_get(reply.get(), "(&o)", &user_path);
        Variant display = get_property(bus, kLogind, user_path, kLogindUser, "Display", "(so)", nullptr);
        if (display) {
          const gchar* id = nullptr;
          const gchar* path = nullptr;
          g_variant_get(display.get(), "(&s&o)", &id, &path);
          // An empty id means the user has no display session, although the property itself could
          // be read.
          if (*id != '\0') found = Session{id, path};
        }
      } else if (logind_absent(error.get())) {
        return kLockNoLogind;
      }
    }

    // Failure is not remembered, so the next call searches again and can find a session that
    // appears later.
    if (!found) return kLockNoSession;
    std::lock_guard lock(mutex);
    session = *found;
    return *found;
  }
};

DesktopSessionControl::DesktopSessionControl(SessionTimeouts timeouts) : impl_(std::make_unique<Impl>()) {
  // connect uses the clock unchecked, so an explicit null is replaced here. The timeouts are set
  // before the object can be shared and are read without the mutex.
  if (!timeouts.clock) timeouts.clock = std::make_shared<SteadyClock>();
  impl_->timeouts = std::move(timeouts);
}

DesktopSessionControl::~DesktopSessionControl() = default;

std::int32_t DesktopSessionControl::lock_now() {
  Impl& d = *impl_;
  if (Connection bus = d.connect(false, true)) {
    if (const ScreenSaver* s = d.find_screen_saver(bus.get())) {
      // A locker that refuses or lacks Lock leaves the request to logind.
      if (d.call(bus.get(), s->name, s->path, s->iface, "Lock", nullptr, nullptr, nullptr)) return kLockRequested;
    }
  }

  Connection bus = d.connect(true, true);
  if (!bus) return kLockNoSystemBus;
  auto session = d.find_session(bus.get());
  if (auto* code = std::get_if<std::int32_t>(&session)) return *code;
  Error error;
  Variant reply = d.call(bus.get(), kLogind, kLogindPath, kLogindManager, "LockSession",
                         g_variant_new("(s)", std::get<Session>(session).id.c_str()), nullptr, &error);
  if (reply) return kLockRequested;
  return logind_absent(error.get()) ? kLockNoLogind : kLockRefused;
}

std::optional<bool> DesktopSessionControl::screen_is_locked() {
  Impl& d = *impl_;
  std::optional<bool> hint;
  // Respects the redial wait, unlike lock_now, so frequent polling does not dial a dead bus each
  // time.
  if (Connection bus = d.connect(true, false)) {
    auto session = d.find_session(bus.get());
    if (auto* s = std::get_if<Session>(&session)) {
      Variant v = d.get_property(bus.get(), kLogind, s->path.c_str(), kLogindSession, "LockedHint", "b", nullptr);
      if (v) hint = g_variant_get_boolean(v.get()) != FALSE;
    }
  }
  // False and no answer both go on: with LockedHint false and GetActive true, the result is true.
  if (hint == true) return true;

  if (Connection bus = d.connect(false, false)) {
    if (const ScreenSaver* s = d.find_screen_saver(bus.get())) {
      Variant reply = d.call(bus.get(), s->name, s->path, s->iface, "GetActive", nullptr, "(b)", nullptr);
      if (reply) {
        gboolean active = FALSE;
        g_variant_get(reply.get(), "(b)", &active);
        // Takes precedence over a false hint and also answers alone when logind gave none.
        return active != FALSE;
      }
    }
  }
  // No screen saver answered: what is left is logind's false, or none.
  return hint;
}

}  // namespace qmr::sys
