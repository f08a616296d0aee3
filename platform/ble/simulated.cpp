/*
 * Simulates a Bluetooth adapter in memory. Calls on the adapter play the system and remote
 * clients, turning into events on the channel given to create, while calls on the peripheral
 * record services, advertising and notifications for later inspection. Both sides share the
 * adapter's state under mutex_. Events are sent and channels closed only after that mutex is
 * released, because a notify callback or a dropped reply may call straight back into the adapter.
 */
#include "platform/ble/simulated.hpp"

namespace qmr::ble {

class SimulatedPeripheral final : public Peripheral {
 public:
  explicit SimulatedPeripheral(std::shared_ptr<SimulatedAdapter> a) : a_(std::move(a)) {}
  // Closes the event channel, provided this handle is still the adapter's current one.
  ~SimulatedPeripheral() override { a_->detach(this); }

  Result<bool> is_powered() override {
    // failure() locks mutex_ itself, so it has to finish before the guard below is taken. The
    // other operations keep the same order.
    if (auto f = a_->failure(SimulatedAdapter::Op::IsPowered)) return fail(*f);
    std::lock_guard l(a_->mutex_);
    return a_->powered_;
  }
  Result<void> add_service(const ServiceDef& service) override {
    if (auto f = a_->failure(SimulatedAdapter::Op::AddService)) return fail(*f);
    std::lock_guard l(a_->mutex_);
    a_->services_.push_back(service);
    return success();
  }
  Result<void> start_advertising(const std::string& local_name, const std::vector<Uuid>& uuids) override {
    if (auto f = a_->failure(SimulatedAdapter::Op::Advertise)) return fail(*f);
    std::lock_guard l(a_->mutex_);
    a_->advertisement_ = SimulatedAdapter::Advertisement{local_name, uuids};
    return success();
  }
  Result<void> update_characteristic(const Uuid& characteristic, const Bytes& value) override {
    if (auto f = a_->failure(SimulatedAdapter::Op::Update)) return fail(*f);
    std::lock_guard l(a_->mutex_);
    // Recorded even when nobody is subscribed; indexing subscribers_ then creates an empty entry
    // for the characteristic.
    a_->notifications_.push_back(
        {characteristic, value, a_->subscribers_[characteristic], std::chrono::steady_clock::now()});
    return success();
  }

 private:
  std::shared_ptr<SimulatedAdapter> a_;
};

void SimulatedAdapter::set_authorization(int value) {
  std::lock_guard l(mutex_);
  authorization_ = value;
}

int SimulatedAdapter::authorization() const {
  std::lock_guard l(mutex_);
  return authorization_;
}

void SimulatedAdapter::set_powered(bool powered) {
  std::shared_ptr<EventChannel> ch;
  {
    std::lock_guard l(mutex_);
    // Setting the current value again sends no event.
    if (powered_ == powered) return;
    powered_ = powered;
    // Losing power wipes what was registered, and powering on does not restore it: the
    // peripheral's user has to add services and advertise again. Recorded notifications are kept.
    if (!powered) {
      subscribers_.clear();
      services_.clear();
      advertisement_.reset();
    }
    ch = channel_;
  }
  if (ch) ch->send(PowerChanged{powered});
}

// An injected failure is not used up by the call it breaks; it persists until cleared with
// nullopt.
void SimulatedAdapter::set_failure(Op op, std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  if (text)
    failures_[op] = *text;
  else
    failures_.erase(op);
}

std::optional<std::string> SimulatedAdapter::failure(Op op) const {
  std::lock_guard l(mutex_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// The returned pointer keeps the channel alive after unlocking. If it is closed in the meantime,
// send simply refuses the event.
std::shared_ptr<EventChannel> SimulatedAdapter::live_channel() const {
  std::lock_guard l(mutex_);
  return channel_;
}

// Ignored when no peripheral is attached. Otherwise an event is sent even if the client was
// already subscribed.
void SimulatedAdapter::subscribe(const std::string& client, const Uuid& service, const Uuid& characteristic) {
  std::shared_ptr<EventChannel> ch;
  {
    std::lock_guard l(mutex_);
    if (!channel_) return;
    subscribers_[characteristic].insert(client);
    ch = channel_;
  }
  ch->send(SubscriptionChanged{client, service, characteristic, true});
}

void SimulatedAdapter::unsubscribe(const std::string& client, const Uuid& service, const Uuid& characteristic) {
  std::shared_ptr<EventChannel> ch;
  {
    std::lock_guard l(mutex_);
    if (!channel_) return;
    subscribers_[characteristic].erase(client);
    ch = channel_;
  }
  ch->send(SubscriptionChanged{client, service, characteristic, false});
}

std::future<std::optional<ReadAnswer>> SimulatedAdapter::read(const std::string& client, const Uuid& service,
                                                               const Uuid& characteristic, std::size_t offset) {
  // Held by shared_ptr because std::function needs a copyable callable and a promise can only be
  // moved. The Reply runs its sink once, so the promise is set once, either by an answer or by
  // nullopt when the request is dropped.
  auto promise = std::make_shared<std::promise<std::optional<ReadAnswer>>>();
  auto future = promise->get_future();
  ReadRequest r{client, service, characteristic, offset,
                Reply<ReadAnswer>([promise](std::optional<ReadAnswer> a) { promise->set_value(std::move(a)); })};
  if (auto ch = live_channel()) ch->send(std::move(r));
  return future;  // a request nobody took has answered nullopt already
}

std::future<std::optional<AttResult>> SimulatedAdapter::write(const std::string& client, const Uuid& service,
                                                               const Uuid& characteristic, Bytes value,
                                                               std::size_t offset) {
  auto promise = std::make_shared<std::promise<std::optional<AttResult>>>();
  auto future = promise->get_future();
  WriteRequest w{client, service, characteristic, offset, std::move(value),
                 Reply<AttResult>([promise](std::optional<AttResult> a) { promise->set_value(a); })};
  // With no channel, w is destroyed on return and its reply resolves the future with nullopt. A
  // full or closed channel gives the same result.
  if (auto ch = live_channel()) ch->send(std::move(w));
  return future;
}

// Simulates the library's end going away while the handle still exists: live_ and channel_ stay
// set, so has_peripheral() remains true, but later events are refused.
void SimulatedAdapter::close_channel() {
  if (auto ch = live_channel()) ch->close();
}

bool SimulatedAdapter::has_peripheral() const {
  std::lock_guard l(mutex_);
  return live_ != nullptr;
}

int SimulatedAdapter::created() const {
  std::lock_guard l(mutex_);
  return created_;
}

std::vector<ServiceDef> SimulatedAdapter::services() const {
  std::lock_guard l(mutex_);
  return services_;
}

std::optional<SimulatedAdapter::Advertisement> SimulatedAdapter::advertisement() const {
  std::lock_guard l(mutex_);
  return advertisement_;
}

std::vector<SimulatedAdapter::Notification> SimulatedAdapter::notifications() const {
  std::lock_guard l(mutex_);
  return notifications_;
}

std::size_t SimulatedAdapter::queued_events() const {
  auto ch = live_channel();
  return ch ? ch->size() : 0;
}

// An injected failure takes precedence over the permission check. An undetermined permission does
// not block creation, and failed attempts leave created_ and the current peripheral untouched.
Result<std::unique_ptr<Peripheral>> SimulatedAdapter::create(std::shared_ptr<EventChannel> events) {
  if (auto f = failure(Op::Create)) return fail(*f);
  {
    std::lock_guard l(mutex_);
    // A denied or restricted permission makes creation fail, as on the real system.
    if (authorization_ == kAuthRestricted || authorization_ == kAuthDenied)
      return fail("Bluetooth non autorisé pour cette application");
  }
  // The adapter must already be owned by a shared_ptr, or shared_from_this throws. The handle's
  // own reference then keeps the adapter alive for its destructor.
  auto p = std::make_unique<SimulatedPeripheral>(shared_from_this());
  std::lock_guard l(mutex_);
  // The newest peripheral takes over as the current one and starts with no subscribers, services
  // or advertisement. Notifications from earlier peripherals remain in the record.
  live_ = p.get();
  channel_ = std::move(events);
  subscribers_.clear();
  services_.clear();
  advertisement_.reset();
  ++created_;
  return std::unique_ptr<Peripheral>(std::move(p));
}

void SimulatedAdapter::detach(const void* peripheral) {
  std::shared_ptr<EventChannel> ch;
  {
    std::lock_guard l(mutex_);
    // A handle replaced by a later create must not disturb its successor. If A is created, then B,
    // destroying A stops here and B's channel stays open.
    if (live_ != peripheral) return;
    live_ = nullptr;
    // Leaves channel_ null, so later subscriptions are ignored and reads or writes resolve to
    // nullopt. Services and the advertisement stay visible until the next create or power-off.
    ch = std::move(channel_);
    subscribers_.clear();
  }
  if (ch) ch->close();
}

}  // namespace qmr::ble
