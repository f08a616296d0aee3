// An in-process Bluetooth adapter for tests: the test plays the phones
// (subscribe, read, write, leave) and the adapter's power; the agent sees a
// peripheral library like any other.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ble/peripheral.hpp"

namespace qmr::ble {

class SimulatedAdapter : public std::enable_shared_from_this<SimulatedAdapter> {
 public:
  enum class Op { Create, IsPowered, AddService, Advertise, Update };

  struct Advertisement {
    std::string local_name;
    std::vector<Uuid> service_uuids;
  };
  struct Notification {
    Uuid characteristic;
    Bytes value;
    std::set<std::string> recipients;
    std::chrono::steady_clock::time_point at;
  };

  // Adapter side.
  void set_authorization(int value);
  int authorization() const;
  // Reports a change to the live peripheral; off drops the subscriptions,
  // the service and the advertisement, as a real adapter does.
  void set_powered(bool powered);
  // Makes every later call of `op` fail with `text` (none: succeed again).
  void set_failure(Op op, std::optional<std::string> text);

  // Phone side. Each call is delivered to the live peripheral's channel;
  // without one it is ignored (reads and writes then answer nullopt).
  void subscribe(const std::string& client, const Uuid& service, const Uuid& characteristic);
  void unsubscribe(const std::string& client, const Uuid& service, const Uuid& characteristic);
  std::future<std::optional<ReadAnswer>> read(const std::string& client, const Uuid& service,
                                               const Uuid& characteristic, std::size_t offset = 0);
  std::future<std::optional<AttResult>> write(const std::string& client, const Uuid& service,
                                               const Uuid& characteristic, Bytes value, std::size_t offset = 0);
  // Closes the live peripheral's channel, as a library that gave up would.
  void close_channel();

  // What the agent did.
  bool has_peripheral() const;
  int created() const;
  std::vector<ServiceDef> services() const;
  std::optional<Advertisement> advertisement() const;
  std::vector<Notification> notifications() const;
  std::size_t queued_events() const;

 private:
  friend class SimulatedPeripheral;
  friend class SimulatedFactory;
  Result<std::unique_ptr<Peripheral>> create(std::shared_ptr<EventChannel> events);
  void detach(const void* peripheral);
  std::optional<std::string> failure(Op op) const;
  std::shared_ptr<EventChannel> live_channel() const;

  mutable std::mutex mutex_;
  int authorization_ = kAuthAllowed;
  bool powered_ = true;
  std::map<Op, std::string> failures_;
  const void* live_ = nullptr;
  std::shared_ptr<EventChannel> channel_;
  int created_ = 0;
  std::vector<ServiceDef> services_;
  std::optional<Advertisement> advertisement_;
  std::vector<Notification> notifications_;
  std::map<Uuid, std::set<std::string>> subscribers_;
};

class SimulatedFactory : public PeripheralFactory {
 public:
  explicit SimulatedFactory(std::shared_ptr<SimulatedAdapter> adapter) : adapter_(std::move(adapter)) {}
  int authorization() override { return adapter_->authorization(); }
  Result<std::unique_ptr<Peripheral>> create(std::shared_ptr<EventChannel> events) override {
    return adapter_->create(std::move(events));
  }

 private:
  std::shared_ptr<SimulatedAdapter> adapter_;
};

}  // namespace qmr::ble
