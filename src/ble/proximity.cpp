/*
 * Turns peripheral events, heartbeat ticks and a deadline into session locks and the Bluetooth
 * part of the snapshot. A client counts as a connected phone once it has subscribed to the
 * heartbeat and sent a hello with an id found among the snapshot's phones. Losing such a client
 * without a goodbye can arm the deadline; its return or a power loss disarms it. The tables,
 * counter and deadline are used without a lock, so the handlers must not run concurrently.
 */
#include "ble/proximity.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "ble/protocol.hpp"
#include "core/session_lock.hpp"
#include "support/log.hpp"

namespace qmr::ble {

// Called by on_power when the adapter is not powered, which is why an allowed authorization means
// Off rather than On.
BluetoothStatus from_authorization(int authorization) {
  switch (authorization) {
    case kAuthNotDetermined:
      return BluetoothStatus::Waiting;
    case kAuthAllowed:
      return BluetoothStatus::Off;
    default:
      return BluetoothStatus::Denied;
  }
}

void write_bluetooth_status(Core& core, BluetoothStatus status) {
  write_state(core, [status](AppState& s) { s.bluetooth.status = status; });
}

// Doubles as the test for a paired phone: nullopt means the id is not in the snapshot. The mode is
// returned as a copy, so it outlives the lock.
std::optional<std::string> phone_mode(Core& core, std::string_view phone_id) {
  auto s = core.state.lock();
  for (const auto& p : s->phones) {
    if (p.id == phone_id) return p.proximity_mode;
  }
  return std::nullopt;
}

std::optional<std::string> identified_phone(const ClientTables& tables, Core& core, const std::string& client) {
  auto it = tables.identified.find(client);
  if (it == tables.identified.end()) return std::nullopt;
  // Checked at each call instead of being remembered, so a phone that a sync adds or removes
  // changes the answer without a new hello.
  if (!phone_mode(core, it->second)) return std::nullopt;
  return it->second;
}

std::optional<std::string> next_connected_phone(ConnectedWalk& walk) {
  while (walk.it != walk.tables.subscribed.end()) {
    // The iterator moves on before the lookup, so the next call resumes after a phone that was
    // returned instead of finding it again.
    const std::string& client = *walk.it++;
    if (auto id = identified_phone(walk.tables, walk.core, client)) return id;
  }
  return std::nullopt;
}

std::vector<std::string> connected_phone_ids(const ClientTables& tables, Core& core) {
  std::vector<std::string> ids;
  ConnectedWalk walk(tables, core);
  while (auto id = next_connected_phone(walk)) ids.push_back(std::move(*id));
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::sort(ids.begin(), ids.end());
  // unique drops just adjacent duplicates, so it relies on the sort; two clients that announced
  // the same phone yield one id.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void refresh_connected_phones(Core& core, const ClientTables& tables) {
  // Gathered before write_state because phone_mode takes the state lock itself for its lookups.
  auto ids = connected_phone_ids(tables, core);
  write_state(core, [&ids](AppState& s) { s.bluetooth.connected_phones = std::move(ids); });
}

// Whole seconds are shortened: 15000 ms gives "15s", 1500 ms gives "1500ms".
std::string format_delay(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

ProximityMachine::ProximityMachine(std::shared_ptr<Core> core, Peripheral& peripheral,
                                   std::function<int()> authorization, std::string advertised_name,
                                   BleTimings timings)
    : core_(std::move(core)),
      peripheral_(peripheral),
      authorization_(std::move(authorization)),
      advertised_name_(std::move(advertised_name)),
      timings_(timings) {}

void ProximityMachine::handle_event(PeripheralEvent event) {
  std::visit(
      [this](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PowerChanged>) {
          on_power(e.powered);
        } else if constexpr (std::is_same_v<E, SubscriptionChanged>) {
          on_subscription(e);
        } else if constexpr (std::is_same_v<E, ReadRequest>) {
          on_read(e);
        } else {
          on_write(e);
        }
      },
      event);
}

void ProximityMachine::handle_tick() {
  // Without subscribers the counter stands still, and it resumes from the same value.
  if (tables_.subscribed.empty()) return;
  ++counter_;  // unsigned: wraps to 0 after 4294967295
  if (auto r = peripheral_.update_characteristic(heartbeat_uuid(), heartbeat_value(counter_)); !r)
    log_line("[ble] battement non envoyé : " + r.error());
}

void ProximityMachine::handle_deadline() {
  // Cleared first, so one countdown leads to one lock attempt at most.
  deadline_.reset();
  // A phone may have become known since the countdown began, for instance through a sync, without
  // the deadline being reset.
  if (!connected_phone_ids(tables_, *core_).empty()) return;
  lock(kReasonOutOfRange);
}

void ProximityMachine::lock(std::string_view reason) {
  if (auto r = lock_session(*core_, reason, true); !r) log_line("[ble] verrouillage impossible : " + r.error());
}

void ProximityMachine::on_power(bool p) {
  // Acts on the change from off to on, so a repeated "on" event does not add the service twice.
  if (p && !powered_) {
    if (auto r = add_service_and_advertise(peripheral_, advertised_name_); !r)
      log_line("[ble] relance de l'annonce impossible : " + r.error());
  }
  if (!p && powered_) {
    // Forgetting the clients along with the deadline means that a radio switched off neither
    // finishes a running countdown nor leaves an identified client whose later unsubscription
    // could start one.
    tables_ = ClientTables{};
    deadline_.reset();
  }
  powered_ = p;
  write_bluetooth_status(*core_, p ? BluetoothStatus::On : from_authorization(authorization_()));
  refresh_connected_phones(*core_, tables_);
}

void ProximityMachine::on_subscription(const SubscriptionChanged& change) {
  if (change.characteristic != heartbeat_uuid()) return;
  const std::string& client = change.client;
  if (change.subscribed) {
    tables_.subscribed.insert(client);
    // Covers a client whose hello came before its subscription; the opposite order is handled in
    // on_write.
    if (identified_phone(tables_, *core_, client)) deadline_.reset();
    refresh_connected_phones(*core_, tables_);
    return;
  }
  tables_.subscribed.erase(client);
  // Must be read before the next line erases the client's identity, or no departure could start a
  // countdown.
  auto phone = identified_phone(tables_, *core_, client);
  tables_.identified.erase(client);
  // Erasing the mark uses up the goodbye, so it excuses one departure and the client's next loss
  // counts again.
  if (tables_.leaving.erase(client) > 0) {
    log_line("[ble] téléphone déconnecté volontairement");
  } else if (phone) {
    auto mode = phone_mode(*core_, *phone);
    std::optional<std::chrono::milliseconds> delay;
    // A phone in another mode, or no longer in the snapshot, leaves the delay empty and starts no
    // countdown.
    if (mode == "smart") delay = timings_.countdown_smart;
    if (mode == "auto") delay = timings_.countdown_auto;
    if (delay) {
      bool watched = false;
      // The departing client has already left the subscribed set, so it cannot count as its own
      // watcher; another client with the same phone id still can.
      for (const auto& other : connected_phone_ids(tables_, *core_)) {
        auto m = phone_mode(*core_, other);
        if (m == "auto" || m == "smart") {
          watched = true;
          break;
        }
      }
      if (!watched) {
        log_line("[ble] téléphone hors de portée, verrouillage dans " + format_delay(*delay));
        // A later departure that passes the same checks replaces the running deadline with a new
        // full delay.
        deadline_ = core_->clock->now() + *delay;
      }
    }
  }
  refresh_connected_phones(*core_, tables_);
}

void ProximityMachine::on_read(ReadRequest& request) {
  Bytes value;
  if (request.characteristic == identity_uuid()) {
    auto json = identity_json(snapshot(*core_));
    // The JSON is rebuilt from the current snapshot for each request, then cut at that request's
    // offset.
    value = slice_from(Bytes(json.begin(), json.end()), request.offset);
  } else if (request.characteristic == heartbeat_uuid()) {
    value = slice_from(heartbeat_value(counter_), request.offset);
  }
  request.reply.send(ReadAnswer{std::move(value), AttResult::Success});
}

void ProximityMachine::on_write(WriteRequest& request) {
  if (request.characteristic != command_uuid()) {
    request.reply.send(AttResult::RequestNotSupported);
    return;
  }
  const std::string& client = request.client;
  Command cmd = parse_command(request.value);
  switch (cmd.kind) {
    case Command::Kind::Lock:
      // A lock needs an earlier hello with a paired phone's id, but not a heartbeat subscription.
      if (!identified_phone(tables_, *core_, client)) {
        log_line("[ble] verrouillage refusé : téléphone non identifié");
      } else {
        lock(kReasonPhoneBluetooth);
      }
      break;
    case Command::Kind::Bye:
      // Just noted here; the unsubscription that follows consumes it.
      tables_.leaving.insert(client);
      break;
    case Command::Kind::Hello:
      if (phone_mode(*core_, cmd.phone_id)) {
        deadline_.reset();
      } else {
        log_line("[ble] téléphone non associé : " + cmd.phone_id);
        // The phone may have been paired since the last sync, so the sync loop is woken to fetch
        // the current list.
        core_->sync_now.raise();
      }
      // Stored even for an unknown phone, so the client counts as identified once a sync brings
      // that id, with no second hello. The move comes last because the lookup and the log line
      // above still read the id.
      tables_.identified[client] = std::move(cmd.phone_id);
      refresh_connected_phones(*core_, tables_);
      break;
    case Command::Kind::Unknown:
      log_line(unknown_command_line(request.value));
      break;
  }
  // Acknowledges the write, not its effect: a refused lock and an unknown command get this answer
  // too.
  request.reply.send(AttResult::Success);
}

}  // namespace qmr::ble
