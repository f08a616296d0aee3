/*
 * Converts UUIDs between text and 16 raw bytes, and implements the bounded queue that carries
 * events from the Bluetooth side to its consumer. Senders and the receiver share one State under
 * one mutex. The notify callback only signals that something changed; the consumer must then drain
 * the queue with try_receive, which never waits.
 */
#include "platform/ble/peripheral.hpp"

#include <deque>
#include <mutex>

namespace qmr::ble {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Dashes are accepted only at positions 8, 13, 18 and 23; the other 32 characters are read in
// pairs, so "1f" gives 1 * 16 + 15 = 31.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_digit(text[i]);
    int lo = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    if (hi < 0 || lo < 0 || i + 1 == 8 || i + 1 == 13 || i + 1 == 18 || i + 1 == 23) return std::nullopt;
    u.bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  if (n != 16) return std::nullopt;
  return u;
}

std::string Uuid::str() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte indexes, not text positions: 4 bytes make the first 8 digits, then come groups of 2, 2,
    // 2 and 6 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

struct EventChannel::State {
  explicit State(std::size_t c) : capacity(c) {}
  const std::size_t capacity;
  mutable std::mutex mutex;
  std::deque<PeripheralEvent> queue;
  bool closed = false;
  // Shared so that send and close can copy the pointer under the lock and call it after unlocking,
  // even if set_notify replaces it meanwhile.
  std::shared_ptr<const std::function<void()>> notify;
};

EventChannel::EventChannel(std::size_t capacity) : s_(std::make_shared<State>(capacity)) {}

bool EventChannel::send(PeripheralEvent event) {
  std::shared_ptr<const std::function<void()>> notify;
  bool accepted = false;
  {
    std::lock_guard lock(s_->mutex);
    if (!s_->closed && s_->queue.size() < s_->capacity) {
      s_->queue.push_back(std::move(event));
      notify = s_->notify;
      accepted = true;
    }
  }
  // A refused event is destroyed here, outside the lock: a reply's sink may
  // call back into the library.
  if (accepted && notify && *notify) (*notify)();
  return accepted;
}

std::optional<PeripheralEvent> EventChannel::try_receive() {
  std::lock_guard lock(s_->mutex);
  if (s_->queue.empty()) return std::nullopt;
  PeripheralEvent e = std::move(s_->queue.front());
  s_->queue.pop_front();
  return e;
}

bool EventChannel::empty() const {
  std::lock_guard lock(s_->mutex);
  return s_->queue.empty();
}

std::size_t EventChannel::size() const {
  std::lock_guard lock(s_->mutex);
  return s_->queue.size();
}

// Queued events stay receivable after closing. The early return makes repeated calls harmless,
// with a single closing notification.
void EventChannel::close() {
  std::shared_ptr<const std::function<void()>> notify;
  {
    std::lock_guard lock(s_->mutex);
    if (s_->closed) return;
    s_->closed = true;
    notify = s_->notify;
  }
  if (notify && *notify) (*notify)();
}

bool EventChannel::closed() const {
  std::lock_guard lock(s_->mutex);
  return s_->closed;
}

// Events already queued do not trigger the new callback, so check the queue after installing it.
void EventChannel::set_notify(std::function<void()> notify) {
  auto n = std::make_shared<const std::function<void()>>(std::move(notify));
  std::lock_guard lock(s_->mutex);
  s_->notify = std::move(n);
}

}  // namespace qmr::ble
