/*
 * Builds and parses the bytes that the Bluetooth LE service exchanges, keeping no state but the
 * four parsed UUIDs. Outgoing data is the service definition, the shortened name, the heartbeat
 * counter and the identity JSON, with slice_from serving reads that start at an offset. Incoming
 * commands are told apart by their first byte, and a hello's remaining bytes become text through
 * the lossy decoder.
 */
#include "ble/protocol.hpp"

#include "core/json_write.hpp"
#include "support/check.hpp"

namespace qmr::ble {

Uuid protocol_uuid(std::string_view text) {
  auto u = Uuid::parse(text);
  // Must come before the dereference: an empty optional has no Uuid to copy.
  QMR_CHECK(u.has_value(), "UUID du protocole invalide");
  return *u;
}

// Parsed on the first call, once even with several threads, as for the three accessors below; the
// reference stays valid after the call.
const Uuid& service_uuid() {
  static const Uuid u = protocol_uuid(SERVICE_UUID);
  return u;
}
const Uuid& heartbeat_uuid() {
  static const Uuid u = protocol_uuid(HEARTBEAT_UUID);
  return u;
}
const Uuid& command_uuid() {
  static const Uuid u = protocol_uuid(COMMAND_UUID);
  return u;
}
const Uuid& identity_uuid() {
  static const Uuid u = protocol_uuid(IDENTITY_UUID);
  return u;
}

ServiceDef service_definition() {
  ServiceDef s;
  s.uuid = service_uuid();
  s.primary = true;
  s.characteristics = {
      {heartbeat_uuid(), static_cast<std::uint8_t>(kPropRead | kPropNotify), kPermReadable},
      {command_uuid(), static_cast<std::uint8_t>(kPropWrite | kPropWriteWithoutResponse), kPermWriteable},
      {identity_uuid(), kPropRead, kPermReadable},
  };
  return s;
}

Result<void> add_service_and_advertise(Peripheral& peripheral, const std::string& name) {
  // A failed registration returns here, so the name is not advertised without its service.
  if (auto r = peripheral.add_service(service_definition()); !r) return r;
  return peripheral.start_advertising(name, {service_uuid()});
}

std::string advertised_name(std::string_view name) {
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // A scalar value starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) {
      // This is the start of the 25th scalar, so the cut never splits a character: 30 times "é"
      // (60 bytes) gives the first 48 bytes.
      if (scalars == 24) return std::string(name.substr(0, i));
      ++scalars;
    }
  }
  return std::string(name);
}

Bytes heartbeat_value(std::uint32_t counter) {
  // Lowest byte first: 258 (0x0102) becomes 2, 1, 0, 0.
  return {static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8),
          static_cast<std::uint8_t>(counter >> 16), static_cast<std::uint8_t>(counter >> 24)};
}

std::string identity_json(const AppState& state) {
  std::string out = "{";
  json::write_key(out, "computerId");
  json::write_optional_string(out, state.computer_id);
  out.push_back(',');
  json::write_key(out, "name");
  json::write_string(out, state.local.name);
  out.push_back(',');
  json::write_key(out, "platform");
  json::write_string(out, state.local.platform);
  out.push_back(',');
  json::write_key(out, "protocol");
  // Supplies both the protocol value and the object's closing brace.
  out.append("1}");
  return out;
}

std::string decode_utf8_lossy(const std::uint8_t* data, std::size_t size) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t b = data[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (no overlongs, no
    // surrogates, nothing above U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // E0 80 80 would spell U+0000 in three bytes, hence the higher start.
      if (b == 0xE0) lo = 0xA0;
      // ED A0 80 would be the surrogate U+D800.
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      // F4 90 80 80 would be U+110000, just past the last code point.
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Each maximal valid prefix of a broken sequence becomes one U+FFFD.
    std::size_t n = 1;
    while (n < len && i + n < size) {
      const std::uint8_t c = data[i + n];
      const std::uint8_t min = n == 1 ? lo : 0x80;
      const std::uint8_t max = n == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
      ++n;
    }
    if (n == len) {
      out.append(reinterpret_cast<const char*>(data + i), len);
    } else {
      out.append(kReplacement);
    }
    // Skips the accepted bytes alone, so the byte that broke the sequence is examined again: E2 82
    // 41 gives one U+FFFD, then "A".
    i += n;
  }
  return out;
}

Command parse_command(const Bytes& value) {
  Command c;
  // An empty write stays Unknown, and this return keeps value[0] and the size minus one below
  // valid.
  if (value.empty()) return c;
  switch (value[0]) {
    case CMD_LOCK:
      c.kind = Command::Kind::Lock;
      break;
    case CMD_BYE:
      c.kind = Command::Kind::Bye;
      break;
    case CMD_HELLO:
      c.kind = Command::Kind::Hello;
      // A hello of one byte gives an empty phone id.
      c.phone_id = decode_utf8_lossy(value.data() + 1, value.size() - 1);
      break;
    default:
      break;
  }
  return c;
}

std::string unknown_command_line(const Bytes& value) {
  std::string out = "[ble] commande inconnue : [";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i) out.append(", ");
    out.append(std::to_string(value[i]));
  }
  out.push_back(']');
  return out;
}

Bytes slice_from(const Bytes& value, std::size_t offset) {
  // An offset at or past the end gives an empty value; offset 2 of a 4-byte heartbeat gives its
  // last two bytes.
  if (offset >= value.size()) return {};
  return Bytes(value.begin() + static_cast<std::ptrdiff_t>(offset), value.end());
}

}  // namespace qmr::ble
