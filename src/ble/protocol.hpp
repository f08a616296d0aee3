// What goes over the air: the GATT service, the advertised name, the
// heartbeat and identity values, the command bytes and the read answers.
// No Asio here: the fuzzers link it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "platform/ble/peripheral.hpp"

namespace qmr::ble {

inline constexpr std::string_view SERVICE_UUID = "62fcb4df-48cd-4220-af21-c52eb01f3328";
inline constexpr std::string_view HEARTBEAT_UUID = "69b09895-16e2-4398-9d3d-070872c378e8";
inline constexpr std::string_view COMMAND_UUID = "957bae7e-b1da-45e1-9f8a-13edc5a0d81e";
inline constexpr std::string_view IDENTITY_UUID = "13d49832-187e-42d9-b33b-474d9db93159";

inline constexpr std::uint8_t CMD_LOCK = 0x01;
inline constexpr std::uint8_t CMD_BYE = 0x02;
inline constexpr std::uint8_t CMD_HELLO = 0x11;

// The 128-bit form of one of the constants above; a bad constant is a bug.
Uuid protocol_uuid(std::string_view text);
const Uuid& service_uuid();
const Uuid& heartbeat_uuid();
const Uuid& command_uuid();
const Uuid& identity_uuid();

// The primary service with heartbeat, command and identity, in that order.
ServiceDef service_definition();

// Adds the service, then advertises `name` with the service UUID alone.
Result<void> add_service_and_advertise(Peripheral& peripheral, const std::string& name);

// The first 24 Unicode scalar values of the computer's name.
std::string advertised_name(std::string_view name);

// The counter as 4 little-endian bytes.
Bytes heartbeat_value(std::uint32_t counter);

// {"computerId":…,"name":…,"platform":…,"protocol":1}, compact.
std::string identity_json(const AppState& state);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(const std::uint8_t* data, std::size_t size);

struct Command {
  enum class Kind { Lock, Bye, Hello, Unknown };
  Kind kind = Kind::Unknown;
  std::string phone_id;  // CMD_HELLO only
};

// Reads a written command value; the offset of the write is not looked at.
Command parse_command(const Bytes& value);

// "[ble] commande inconnue : [3, 1]"
std::string unknown_command_line(const Bytes& value);

// The part of `value` from min(offset, size) to the end.
Bytes slice_from(const Bytes& value, std::size_t offset);

}  // namespace qmr::ble
