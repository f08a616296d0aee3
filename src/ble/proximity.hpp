// The peripheral's state machine: who is connected, the phones' commands,
// the heartbeat and the out-of-range countdown. Synchronous: the loop that
// drives it (peripheral.cpp) decides when each handler runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "platform/ble/peripheral.hpp"
#include "support/clock.hpp"

namespace qmr::ble {

struct BleTimings {
  std::chrono::milliseconds heartbeat = std::chrono::seconds(2);
  std::chrono::milliseconds power_poll = std::chrono::milliseconds(500);
  std::chrono::milliseconds retry = std::chrono::seconds(5);
  std::chrono::milliseconds countdown_auto = std::chrono::seconds(15);
  std::chrono::milliseconds countdown_smart = std::chrono::seconds(30);
};

// Per-client tables, keyed by the library's client identifier.
struct ClientTables {
  std::set<std::string> subscribed;
  std::map<std::string, std::string> identified;  // client → id of its last hello
  std::set<std::string> leaving;                  // wrote CMD_BYE since its last unsubscription
};

BluetoothStatus from_authorization(int authorization);

// Status write under the writer rule; always emits.
void write_bluetooth_status(Core& core, BluetoothStatus status);

// The "proximityMode" of the first paired phone with exactly this id.
std::optional<std::string> phone_mode(Core& core, std::string_view phone_id);

// The client's recorded id, when that phone is paired now.
std::optional<std::string> identified_phone(const ClientTables& tables, Core& core, const std::string& client);

// The walk over `subscribed` behind connected_phone_ids.
struct ConnectedWalk {
  ConnectedWalk(const ClientTables& t, Core& c) : tables(t), core(c), it(t.subscribed.begin()) {}
  const ClientTables& tables;
  Core& core;
  std::set<std::string>::const_iterator it;
};
std::optional<std::string> next_connected_phone(ConnectedWalk& walk);

// Identified phones of the subscribed clients, sorted by bytes, unique.
std::vector<std::string> connected_phone_ids(const ClientTables& tables, Core& core);

// Publishes connected_phone_ids as "connectedPhones" and emits, always.
void refresh_connected_phones(Core& core, const ClientTables& tables);

// "15s", "30s"; sub-second delays (tests) in milliseconds.
std::string format_delay(std::chrono::milliseconds d);

class ProximityMachine {
 public:
  ProximityMachine(std::shared_ptr<Core> core, Peripheral& peripheral, std::function<int()> authorization,
                   std::string advertised_name, BleTimings timings);

  void handle_event(PeripheralEvent event);
  void handle_tick();
  void handle_deadline();

  std::optional<Instant> deadline() const { return deadline_; }
  const ClientTables& tables() const { return tables_; }
  std::uint32_t heartbeat_counter() const { return counter_; }
  bool powered() const { return powered_; }

 private:
  void on_power(bool powered);
  void on_subscription(const SubscriptionChanged& change);
  void on_read(ReadRequest& request);
  void on_write(WriteRequest& request);
  void lock(std::string_view reason);

  std::shared_ptr<Core> core_;
  Peripheral& peripheral_;
  std::function<int()> authorization_;
  std::string advertised_name_;
  BleTimings timings_;
  ClientTables tables_;
  std::uint32_t counter_ = 0;
  std::optional<Instant> deadline_;
  bool powered_ = true;
};

}  // namespace qmr::ble
