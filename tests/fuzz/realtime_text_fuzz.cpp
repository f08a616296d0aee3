// Received WebSocket texts: whatever arrives is read, classified and, for an
// unknown type, rendered without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "realtime/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qmr::realtime::Incoming in = qmr::realtime::interpret_text(text);
  if (in.kind == qmr::realtime::Incoming::Kind::Lock && in.command_id)
    (void)qmr::realtime::compact_text(qmr::realtime::lock_ack_message(*in.command_id));
  return 0;
}
