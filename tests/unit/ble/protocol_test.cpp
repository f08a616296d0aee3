/*
 * Checks the BLE wire format without any adapter: UUID text, the layout of the advertised service,
 * the device name, the values a phone reads and the bytes it writes. Each test calls plain
 * functions and compares exact results, so no state is shared and test order does not matter.
 * Broken UTF-8 is tested at two levels, in the decoder itself and in the phone id that a hello
 * carries.
 */
#include <gtest/gtest.h>

#include "ble/protocol.hpp"

namespace qmr::ble {
namespace {

// Takes ints so that numbers and character literals can be mixed without narrowing errors. The
// cast keeps the low eight bits, so 256 would silently become 0.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(BleUuid, ParsesCanonicalFormsOnly) {
  auto u = Uuid::parse("62FCB4DF-48cd-4220-af21-c52eb01f3328");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->str(), "62fcb4df-48cd-4220-af21-c52eb01f3328");
  EXPECT_EQ(u->bytes[0], 0x62);
  EXPECT_EQ(u->bytes[15], 0x28);
  // One rule is broken at a time: empty, hyphens gone, one digit short, one digit long, first
  // hyphen too early, a non-hex digit, a '+' in place of the last hyphen.
  for (const char* bad : {"", "62fcb4df48cd4220af21c52eb01f3328", "62fcb4df-48cd-4220-af21-c52eb01f332",
                          "62fcb4df-48cd-4220-af21-c52eb01f33280", "62fcb4d-f48cd-4220-af21-c52eb01f3328",
                          "62fcb4df-48cd-4220-af21-c52eb01f332g", "62fcb4df-48cd-4220-af21+c52eb01f3328"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
  EXPECT_EQ(service_uuid().str(), SERVICE_UUID);
  EXPECT_EQ(identity_uuid().str(), IDENTITY_UUID);
}

TEST(BleProtocol, ServiceHasTheThreeCharacteristicsInOrder) {
  ServiceDef s = service_definition();
  EXPECT_EQ(s.uuid, service_uuid());
  EXPECT_TRUE(s.primary);
  ASSERT_EQ(s.characteristics.size(), 3u);
  EXPECT_EQ(s.characteristics[0].uuid, heartbeat_uuid());
  // In GATT property bits, 0x12 is read (0x02) plus notify (0x10).
  EXPECT_EQ(s.characteristics[0].properties, 0x12);
  EXPECT_EQ(s.characteristics[0].permissions, 0x01);
  EXPECT_EQ(s.characteristics[1].uuid, command_uuid());
  // 0x0C is write without response (0x04) plus write (0x08).
  EXPECT_EQ(s.characteristics[1].properties, 0x0C);
  EXPECT_EQ(s.characteristics[1].permissions, 0x02);
  EXPECT_EQ(s.characteristics[2].uuid, identity_uuid());
  EXPECT_EQ(s.characteristics[2].properties, 0x02);
  EXPECT_EQ(s.characteristics[2].permissions, 0x01);
}

TEST(BleProtocol, AdvertisedNameKeeps24ScalarValues) {
  struct Case {
    std::string name, expected;
  };
  std::string e24, e30;
  // é takes two bytes in UTF-8, so this name is 48 bytes long; a limit that counted bytes would
  // cut it after twelve characters.
  for (int i = 0; i < 24; ++i) e24 += "é";
  e30 = e24 + "éééééé";
  const Case cases[] = {
      {"", ""},
      {"Mac de Léa", "Mac de Léa"},
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx"},
      {e30, e24},
      {"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(advertised_name(c.name), c.expected) << c.name;
}

TEST(BleProtocol, HeartbeatIsLittleEndian) {
  EXPECT_EQ(heartbeat_value(0), bytes({0, 0, 0, 0}));
  EXPECT_EQ(heartbeat_value(3), bytes({3, 0, 0, 0}));
  EXPECT_EQ(heartbeat_value(0x01020304), bytes({4, 3, 2, 1}));
  EXPECT_EQ(heartbeat_value(0xFFFFFFFFu), bytes({255, 255, 255, 255}));
  std::uint32_t c = 0xFFFFFFFFu;
  ++c;
  EXPECT_EQ(heartbeat_value(c), bytes({0, 0, 0, 0}));
}

TEST(BleProtocol, IdentityJsonIsCompactAndOrdered) {
  AppState s;
  // The literal is split after \xA9 because a hex escape absorbs every hex digit that follows it,
  // and 'a' is one.
  s.local.name = "Mac \"de\" L\xC3\xA9" "a\\\n";
  s.local.platform = "macos";
  EXPECT_EQ(identity_json(s),
            "{\"computerId\":null,\"name\":\"Mac \\\"de\\\" L\xC3\xA9" "a\\\\\\n\",\"platform\":\"macos\",\"protocol\":1}");
  s.computer_id = "c-1";
  s.local.name = "Mac";
  EXPECT_EQ(identity_json(s), R"({"computerId":"c-1","name":"Mac","platform":"macos","protocol":1})");
}

TEST(BleProtocol, CommandsByFirstByte) {
  struct Case {
    Bytes value;
    Command::Kind kind;
    std::string id;
  };
  // Lock and bye ignore trailing bytes, while a hello keeps the whole rest as the id, spaces
  // included. A bare 0x11 is still a hello, with an empty id.
  const Case cases[] = {
      {bytes({0x01}), Command::Kind::Lock, ""},
      {bytes({0x01, 0xFF}), Command::Kind::Lock, ""},
      {bytes({0x02, 0x00, 0x00}), Command::Kind::Bye, ""},
      {bytes({0x11}), Command::Kind::Hello, ""},
      {bytes({0x11, 'p', '-', '1'}), Command::Kind::Hello, "p-1"},
      {bytes({0x11, 0xFF, 0x41}), Command::Kind::Hello, "\xEF\xBF\xBD" "A"},
      {bytes({0x11, ' ', 'x', ' '}), Command::Kind::Hello, " x "},
      {bytes({}), Command::Kind::Unknown, ""},
      {bytes({0x03, 0x01}), Command::Kind::Unknown, ""},
      {bytes({0x00}), Command::Kind::Unknown, ""},
  };
  for (const auto& c : cases) {
    Command cmd = parse_command(c.value);
    EXPECT_EQ(cmd.kind, c.kind) << unknown_command_line(c.value);
    EXPECT_EQ(cmd.phone_id, c.id) << unknown_command_line(c.value);
  }
}

TEST(BleProtocol, LossyDecodingReplacesEachBrokenSequence) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    Bytes in;
    std::string out;
  };
  // A valid but cut-off prefix such as F0 9F 98 counts as one broken sequence. In E0 80 80 the
  // second byte is already illegal after E0, so E0 is replaced alone and each 80 is then a stray
  // continuation byte: three replacements.
  const Case cases[] = {
      {bytes({'a', 'b'}), "ab"},
      {bytes({0xC3, 0xA9}), "é"},
      {bytes({0xF0, 0x9F, 0x98, 0x80}), "😀"},
      {bytes({0xFF}), R},
      {bytes({0x80, 'a'}), R + "a"},
      {bytes({0xC3}), R},
      {bytes({0xF0, 0x9F, 0x98}), R},                // truncated: one replacement
      {bytes({0xF0, 0x9F, 0x98, 'x'}), R + "x"},
      {bytes({0xE0, 0x80, 0x80}), R + R + R},        // overlong
      {bytes({0xED, 0xA0, 0x80}), R + R + R},        // surrogate
      {bytes({0xC0, 0xAF}), R + R},
      {bytes({0xF4, 0x90, 0x80, 0x80}), R + R + R + R},  // above U+10FFFF
      {bytes({0xE2, 0x82, 0xAC, 0xE2, 0x82}), "€" + R},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in.data(), c.in.size()), c.out);
}

TEST(BleProtocol, UnknownCommandLineListsTheBytes) {
  EXPECT_EQ(unknown_command_line({}), "[ble] commande inconnue : []");
  EXPECT_EQ(unknown_command_line(bytes({3, 1})), "[ble] commande inconnue : [3, 1]");
  EXPECT_EQ(unknown_command_line(bytes({255})), "[ble] commande inconnue : [255]");
}

TEST(BleProtocol, SliceNeverFails) {
  const Bytes v = bytes({1, 2, 3});
  EXPECT_EQ(slice_from(v, 0), v);
  EXPECT_EQ(slice_from(v, 2), bytes({3}));
  // An offset equal to the size is already past the last byte, so the result is empty.
  EXPECT_EQ(slice_from(v, 3), Bytes{});
  EXPECT_EQ(slice_from(v, 1000), Bytes{});
}

}  // namespace
}  // namespace qmr::ble
