// The Bluetooth LE peripheral library: one GATT server with its advertising,
// seen by the agent as a handle with a few blocking calls and a channel of
// events. Backends: BlueZ over the system D-Bus, and a simulated adapter for
// tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace qmr::ble {

using Bytes = std::vector<std::uint8_t>;

// A 128-bit UUID.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;

  // Accepts only the canonical 8-4-4-4-12 form (either case).
  static std::optional<Uuid> parse(std::string_view text);
  // Canonical lower-case form.
  std::string str() const;
};

// GATT characteristic property bits.
inline constexpr std::uint8_t kPropRead = 0x02;
inline constexpr std::uint8_t kPropWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kPropWrite = 0x08;
inline constexpr std::uint8_t kPropNotify = 0x10;
// Attribute permission bits.
inline constexpr std::uint8_t kPermReadable = 0x01;
inline constexpr std::uint8_t kPermWriteable = 0x02;

struct CharacteristicDef {
  Uuid uuid;
  std::uint8_t properties = 0;
  std::uint8_t permissions = 0;
};

struct ServiceDef {
  Uuid uuid;
  bool primary = true;
  std::vector<CharacteristicDef> characteristics;
};

// ATT result codes given in answers.
enum class AttResult : std::uint8_t { Success = 0x00, RequestNotSupported = 0x06 };

struct ReadAnswer {
  Bytes value;
  AttResult result = AttResult::Success;
};

// A one-time answer channel. Sending twice is a bug; a reply dropped without
// an answer tells the library so (with nullopt), so no request hangs.
template <class A>
class Reply {
 public:
  using Sink = std::function<void(std::optional<A>)>;
  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(Reply&& o) noexcept : sink_(std::exchange(o.sink_, nullptr)) {}
  Reply& operator=(Reply&& o) noexcept {
    if (this != &o) {
      drop();
      sink_ = std::exchange(o.sink_, nullptr);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { drop(); }

  void send(A answer) {
    QMR_CHECK(sink_ != nullptr, "réponse Bluetooth envoyée deux fois");
    auto s = std::exchange(sink_, nullptr);
    s(std::move(answer));
  }
  bool pending() const { return sink_ != nullptr; }

 private:
  void drop() {
    if (sink_) std::exchange(sink_, nullptr)(std::nullopt);
  }
  Sink sink_;
};

struct PowerChanged {
  bool powered = false;
};

struct SubscriptionChanged {
  std::string client;
  Uuid service;
  Uuid characteristic;
  bool subscribed = false;
};

struct ReadRequest {
  std::string client;
  Uuid service;
  Uuid characteristic;
  std::size_t offset = 0;
  Reply<ReadAnswer> reply;
};

struct WriteRequest {
  std::string client;
  Uuid service;
  Uuid characteristic;
  std::size_t offset = 0;
  Bytes value;
  Reply<AttResult> reply;
};

using PeripheralEvent = std::variant<PowerChanged, SubscriptionChanged, ReadRequest, WriteRequest>;

// Bounded, thread-safe queue from the library to the agent. The library's
// side never blocks: when the queue is full the event is dropped (a dropped
// request's reply answers as "not handled").
class EventChannel {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  explicit EventChannel(std::size_t capacity = kDefaultCapacity);
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // False when the event was dropped (full or closed).
  bool send(PeripheralEvent event);
  std::optional<PeripheralEvent> try_receive();
  bool empty() const;
  std::size_t size() const;

  // The library's end is gone: no more events after the queued ones.
  void close();
  bool closed() const;

  // Called after each accepted event and on close, on the sender's thread,
  // outside the channel's lock.
  void set_notify(std::function<void()> notify);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A peripheral handle. Calls block until the system has answered. Events
// flow into the channel given at creation while the handle lives.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual Result<bool> is_powered() = 0;
  virtual Result<void> add_service(const ServiceDef& service) = 0;
  virtual Result<void> start_advertising(const std::string& local_name, const std::vector<Uuid>& service_uuids) = 0;
  // Sends `value` as a notification to the clients subscribed to it.
  virtual Result<void> update_characteristic(const Uuid& characteristic, const Bytes& value) = 0;
};

// Bluetooth permission values, as the system reports them.
inline constexpr int kAuthNotDetermined = 0;
inline constexpr int kAuthRestricted = 1;
inline constexpr int kAuthDenied = 2;
inline constexpr int kAuthAllowed = 3;

class PeripheralFactory {
 public:
  virtual ~PeripheralFactory() = default;
  // The application's Bluetooth permission (kAuth…); asks nobody anything.
  virtual int authorization() = 0;
  // Fails with the library's text when permission is refused, the stack is
  // absent or there is no adapter.
  virtual Result<std::unique_ptr<Peripheral>> create(std::shared_ptr<EventChannel> events) = 0;
};

}  // namespace qmr::ble
