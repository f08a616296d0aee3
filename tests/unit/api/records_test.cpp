// The typed reader against the records the server sends: the decoded values
// and the exact failure texts, positions included.
#include <gtest/gtest.h>

#include "api/json_reader.hpp"
#include "api/records.hpp"

namespace qmr::api {
namespace {

// Feeds JSON texts to the typed reader and compares the decoded values or the full failure text,
// line and column included. Most bodies sit in one table: each Case names a record, decode_as
// picks its decoder, and outcome turns the Result into "ok" or the error text. The later tests
// look at the decoded values, the writing of the registration request, fields with defaults, and
// the helpers that check a single value and print floats and strings. A change to a message or to
// where a position is taken shows up here as a changed string.
std::string outcome(const Result<ComputerMe>& r) { return r ? "ok" : r.error(); }
// The overloads differ only in the Result's type, so decode_as can return one string type whatever
// record it decoded.
std::string outcome(const Result<Credentials>& r) { return r ? "ok" : r.error(); }
std::string outcome(const Result<PairingCode>& r) { return r ? "ok" : r.error(); }
std::string outcome(const Result<ComputerView>& r) { return r ? "ok" : r.error(); }
std::string outcome(const Result<PhoneView>& r) { return r ? "ok" : r.error(); }

// record has to be one of the names decode_as compares, and body is passed on byte for byte,
// blanks included.
struct Case {
  const char* record;
  std::string body;
  std::string expected;  // "ok" or the full failure text
};

// Three records go through their own decode functions, the other two through json::decode with the
// record's description. The last line takes any name not matched above, so a misspelt record would
// be read as a PhoneView.
std::string decode_as(const std::string& record, const std::string& body) {
  if (record == "Credentials") return outcome(decode_credentials(body));
  if (record == "PairingCode") return outcome(decode_pairing_code(body));
  if (record == "ComputerMe") return outcome(decode_computer_me(body));
  if (record == "ComputerView") return outcome(json::decode(body, kComputerViewRecord));
  return outcome(json::decode(body, kPhoneViewRecord));
}

// Leaves out osVersion, battery and lastSeenAt, so each use also shows that these three keys may
// be missing. It is 93 characters long, which the columns of the cases built from it depend on:
// with "phones":null after it, 12 + 93 + 10 + 4 gives column 119.
const std::string kComputer =
    R"({"id":"c1","name":"Mac","platform":"macos","kind":"laptop","state":"unlocked","onMains":true})";

// Reported as Bodies/RecordReading, from the prefix given at the instantiation. The plain TESTs
// named RecordReading below do not use this class.
class RecordReading : public testing::TestWithParam<Case> {};

TEST_P(RecordReading, GivesTheValueOrTheExactFailure) {
  const Case& c = GetParam();
  // A wrong scalar is reported at its last byte: in {"battery":256} the number fills columns 12 to
  // 14, so 14. A wrong array or object is reported just before its opening bracket: column 6 for
  // {"id":[1]}. A missing field is reported at the closing brace, and a duplicate one before the
  // colon that follows the key, blanks counted.
  EXPECT_EQ(decode_as(c.record, c.body), c.expected) << c.record << " " << c.body;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, RecordReading,
    testing::Values(
        Case{"Credentials", "", "EOF while parsing a value at line 1 column 0"},
        Case{"Credentials", "  \n ", "EOF while parsing a value at line 2 column 1"},
        Case{"ComputerMe", "null", "invalid type: null, expected struct ComputerMe at line 1 column 4"},
        Case{"Credentials", R"(["a","b"])", "ok"},
        Case{"Credentials", R"( [ "a" , "b" ] )", "ok"},
        Case{"Credentials", R"(["a"])",
             "invalid length 1, expected struct Credentials with 2 elements at line 1 column 5"},
        Case{"Credentials", "[]", "invalid length 0, expected struct Credentials with 2 elements at line 1 column 2"},
        Case{"Credentials", R"(["a","b","c"])", "trailing characters at line 1 column 10"},
        Case{"Credentials", R"(["a","b",])", "trailing comma at line 1 column 10"},
        Case{"Credentials", R"({"id":"a","token":"b"} x)", "trailing characters at line 1 column 24"},
        Case{"Credentials", R"({"id":"a","token":"b"}{})", "trailing characters at line 1 column 23"},
        Case{"Credentials", R"({"id":"a"})", "missing field `token` at line 1 column 10"},
        Case{"Credentials", "{\n  \"id\": \"a\"\n}", "missing field `token` at line 3 column 1"},
        Case{"Credentials", "{}", "missing field `id` at line 1 column 2"},
        Case{"Credentials", R"({"id":"a","token":"b","extra":{"x":[1,-2.5e3,{"y":null}],"z":"\u00e9"}})", "ok"},
        Case{"Credentials", R"({"Id":"a","id":"b","token":"c"})", "ok"},
        Case{"Credentials", R"({"id":"a","token":"b","token":"c"})", "duplicate field `token` at line 1 column 29"},
        Case{"PhoneView", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        Case{"PhoneView", R"({"id":"a", "id" : "b"})", "duplicate field `id` at line 1 column 16"},
        Case{"PhoneView", R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        Case{"PhoneView", R"({"id":[1]})", "invalid type: sequence, expected a string at line 1 column 6"},
        Case{"PhoneView", R"({"id":{}})", "invalid type: map, expected a string at line 1 column 6"},
        Case{"PhoneView", R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
        Case{"PhoneView", R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        Case{"PhoneView", R"({"id":"a","name":"b","platform":"ios","proximityMode":"auto","pairedAt":"t","model":"x"})",
             "ok"},
        Case{"PhoneView", R"(["a","b","ios","off","t"])", "ok"},
        Case{"ComputerView", R"({"battery":256})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
        Case{"ComputerView", R"({"battery":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
        Case{"ComputerView", R"({"battery":50.5})", "invalid type: floating point `50.5`, expected u8 at line 1 column 15"},
        Case{"ComputerView", R"({"battery":"50"})", "invalid type: string \"50\", expected u8 at line 1 column 15"},
        Case{"ComputerView", R"({"battery":-0})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 13"},
        Case{"ComputerView", R"({"battery":1e400})", "number out of range at line 1 column 16"},
        Case{"ComputerView", R"({"onMains":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
        Case{"ComputerView", R"({"state":1e100})", "invalid type: floating point `1e100`, expected a string at line 1 column 14"},
        Case{"ComputerView", R"({"battery":"a\"\\\n\u0000é\u00a0"})",
             "invalid type: string \"a\\\"\\\\\\n\\0é\\u{a0}\", expected u8 at line 1 column 34"},
        Case{"ComputerView", kComputer, "ok"},
        Case{"ComputerView",
             R"({"id":"c1","name":"Mac","platform":"macos","kind":"laptop","osVersion":null,"state":"s","battery":null,"onMains":false,"lastSeenAt":null})",
             "ok"},
        Case{"ComputerView", R"({"id":"c1","name":"Mac","platform":"macos","kind":"laptop","onMains":true})",
             "missing field `state` at line 1 column 74"},
        Case{"ComputerView", R"(["c1","Mac","macos","laptop",null,"s",255,true,null])", "ok"},
        Case{"ComputerView", R"(["c1","Mac","macos","laptop","s",255,true])",
             "invalid type: integer `255`, expected a string at line 1 column 36"},
        Case{"ComputerView", R"(["c1","Mac","macos","laptop",null,"s",255,true])",
             "invalid length 8, expected struct ComputerView with 9 elements at line 1 column 47"},
        Case{"ComputerMe", "{\"computer\":" + kComputer + R"(,"phones":[],"otherComputers":[]})", "ok"},
        Case{"ComputerMe", "{\"computer\":" + kComputer + R"(,"phones":null,"otherComputers":[]})",
             "invalid type: null, expected a sequence at line 1 column 119"},
        Case{"ComputerMe", R"({"computer":{"id":"c","name":"n","platform":"p","kind":"k","state":"s"}})",
             "missing field `onMains` at line 1 column 71"},
        Case{"ComputerMe", R"({"computer":[],"phones":[],"otherComputers":[]})",
             "invalid length 0, expected struct ComputerView with 9 elements at line 1 column 14"},
        Case{"ComputerMe", R"({"phones":[{"id":1}]})", "invalid type: integer `1`, expected a string at line 1 column 18"},
        Case{"ComputerMe", R"({"phones":[{}]})", "missing field `id` at line 1 column 13"},
        Case{"ComputerMe", R"({"phones":[],})", "trailing comma at line 1 column 14"},
        Case{"PairingCode", "x", "expected value at line 1 column 1"},
        Case{"PairingCode", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        Case{"PairingCode", R"({"code":"a)", "EOF while parsing a string at line 1 column 10"},
        Case{"PairingCode", R"({"code":"a" "expiresAt":"b"})", "expected `,` or `}` at line 1 column 13"},
        Case{"PairingCode", R"({"code" "a"})", "expected `:` at line 1 column 9"},
        Case{"PairingCode", R"({code:"a"})", "key must be a string at line 1 column 2"},
        Case{"PairingCode", R"({"code":"a","expiresAt":"b")", "EOF while parsing an object at line 1 column 27"},
        Case{"PairingCode", R"({"code":nul})", "expected ident at line 1 column 12"},
        Case{"PairingCode", "{\"code\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        Case{"PairingCode", R"({"code":"\q"})", "invalid escape at line 1 column 11"},
        Case{"PairingCode", "{\"code\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
        Case{"PairingCode", R"({"code":"\ud83d\ude00","expiresAt":"\u00e9"})", "ok"},
        Case{"PairingCode", R"({"code":"\ud83d"})", "unexpected end of hex escape at line 1 column 15"},
        Case{"PairingCode", R"({"x":01})", "invalid number at line 1 column 7"},
        Case{"PairingCode", R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"}));

TEST(RecordReading, DecodesEscapesAndKeepsTextsUntrimmed) {
  auto r = decode_pairing_code(R"({"code":" a\/b\u00e9\ud83d\ude00 ","expiresAt":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().code, " a/b\xC3\xA9\xF0\x9F\x98\x80 ");
  EXPECT_EQ(r.value().expires_at, "2026-01-01T00:00:00Z");
}

// Mixes the two forms inside one list: each list holds an object and an array. The top-level keys
// and those of the second phone come in another order than the fields, so values have to be placed
// by key, while the list elements keep the order they were sent in.
TEST(RecordReading, ComputerMeKeepsTheServersOrder) {
  auto r = decode_computer_me(
      "{\"otherComputers\":[" + kComputer + R"(,["c2","B","linux","desktop","12",)" +
      R"("locked",7,false,"t"]],"phones":[["p1","A","ios","off","t1"],)" +
      R"({"pairedAt":"t2","proximityMode":"smart","platform":"android","name":"B","id":"p2"}],"computer":)" +
      kComputer + "}");
  ASSERT_TRUE(r) << r.error();
  const ComputerMe& me = r.value();
  EXPECT_EQ(me.computer.id, "c1");
  ASSERT_EQ(me.phones.size(), 2u);
  EXPECT_EQ(me.phones[0], (PhoneView{"p1", "A", "ios", "off", "t1"}));
  EXPECT_EQ(me.phones[1], (PhoneView{"p2", "B", "android", "smart", "t2"}));
  ASSERT_EQ(me.other_computers.size(), 2u);
  // A key that is absent leaves the optional empty instead of giving it a zero or an empty text.
  EXPECT_FALSE(me.other_computers[0].battery.has_value());
  EXPECT_FALSE(me.other_computers[0].os_version.has_value());
  EXPECT_EQ(me.other_computers[1],
            (ComputerView{"c2", "B", "linux", "desktop", std::string("12"), "locked", 7, false, std::string("t")}));
}

// 0 and 255 are the ends of the u8 range; the table above has the neighbours -1 and 256, which
// fail. A battery of 0 must be a present value, not an empty optional.
TEST(RecordReading, BatteryBounds) {
  for (auto [text, expected] : {std::pair{"0", 0}, {"255", 255}, {"7", 7}}) {
    auto r = json::decode(std::string(R"({"id":"c","name":"n","platform":"p","kind":"k","state":"s","onMains":false,"battery":)") +
                              text + "}",
                          kComputerViewRecord);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().battery, std::optional<std::uint8_t>(static_cast<std::uint8_t>(expected)));
  }
}

TEST(RegisterRequestWriting, CompactInKeyOrderWithMinimalEscapes) {
  EXPECT_EQ(write_register_request({"Mac de Zoé \"pro\"\\\n", "macos", "laptop", std::string("macOS 15.1")}),
            "{\"name\":\"Mac de Zoé \\\"pro\\\"\\\\\\n\",\"platform\":\"macos\",\"kind\":\"laptop\","
            "\"osVersion\":\"macOS 15.1\"}");
  // An absent OS version is written as null; the key is not dropped.
  EXPECT_EQ(write_register_request({"a", "b", "c", std::nullopt}),
            R"({"name":"a","platform":"b","kind":"c","osVersion":null})");
}

// A record with defaults, declared as the state file declares its own.
struct Prefs {
  std::optional<std::string> id;
  // Starts as true so that a kept initial value can be told from a bool that was merely zeroed.
  bool flag = true;
  bool other = false;
};
// The order here is the order of the elements when the record comes as an array. Each function
// reads one value straight into its member, so a field whose key is missing keeps what the
// struct's initialiser gave it.
const json::Field<Prefs> kPrefsFields[] = {
    {"id", json::Presence::Optional, [](json::Reader& r, Prefs& p) { return r.read_optional_string(p.id); }},
    {"flag", json::Presence::Defaulted, [](json::Reader& r, Prefs& p) { return r.read_bool(p.flag); }},
    {"other", json::Presence::Defaulted, [](json::Reader& r, Prefs& p) { return r.read_bool(p.other); }},
};
// The name appears in failure texts, as in "expected struct Prefs".
const json::Record<Prefs> kPrefs{"Prefs", kPrefsFields};

// Optional and Defaulted fields may both be missing from an object, but they differ in two ways:
// null is a value for an optional string and an error for a defaulted bool, and only defaulted
// fields may be missing from the end of an array.
TEST(DefaultedFields, MissingKeysKeepTheRecordsInitialValues) {
  auto empty = json::decode("{}", kPrefs);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty.value().id);
  EXPECT_TRUE(empty.value().flag);
  EXPECT_FALSE(empty.value().other);

  // null fills id and false fills flag; the third element is missing, so other keeps its initial
  // false.
  auto short_array = json::decode(R"([null,false])", kPrefs);
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_FALSE(short_array.value().flag);
  EXPECT_FALSE(short_array.value().other);

  auto null_bool = json::decode(R"({"flag":null})", kPrefs);
  ASSERT_FALSE(null_bool);
  EXPECT_EQ(null_bool.error(), "invalid type: null, expected a boolean at line 1 column 12");

  // Here the missing first element is id, which is Optional: in an array it has to be present, if
  // only as null.
  EXPECT_EQ(json::decode("[]", kPrefs).error(), "invalid length 0, expected struct Prefs with 3 elements at line 1 column 2");
}

// Nesting one call per bracket could exhaust the stack at this depth, so the check is above all
// that both calls return.
TEST(JsonReader, DeepNestingFailsInsteadOfOverflowing) {
  // These brackets are never closed, so the text is not a complete value at any depth.
  std::string deep(100000, '[');
  EXPECT_FALSE(json::is_single_value(deep));
  // An unknown key's value is skipped without recursion, however deep.
  std::string deep_unknown = R"({"id":"a","token":"b","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Here the brackets balance, so the body is valid and has to decode: depth alone is no reason to
  // refuse a value that is skipped.
  EXPECT_TRUE(decode_credentials(deep_unknown));
}

// Exactly one value with nothing but blanks around it. An empty or blank text holds none, and "{}
// {}" holds two.
TEST(JsonReader, SingleValueCheck) {
  for (const char* ok : {"null", " {} ", "[1,{\"a\":[]}]\n", "\"x\"", "-1.5e+3", "true"}) EXPECT_TRUE(json::is_single_value(ok)) << ok;
  // Several of these start like valid JSON: 01 has a leading zero, [1,] and {"a":1,} end in a
  // comma, {"a"} has a key without a value, and nul and "abc stop too early.
  for (const char* bad : {"", "  ", "null x", "{} {}", "[1,]", "{\"a\"}", "01", "nul", "\"abc", "{\"a\":1,}"})
    EXPECT_FALSE(json::is_single_value(bad)) << bad;
}

// These texts end up inside failure messages, such as floating point `50.5`. The notation changes
// with size: 1e15 is written out and 1e16 takes an exponent, while 1e-5 is written out and 1e-6 is
// not. A whole number keeps .0 when written out but not before an exponent, and negative zero
// keeps its sign.
TEST(JsonReader, FloatsPrintAsRustDoes) {
  const std::pair<double, const char*> cases[] = {
      {50.5, "50.5"},   {1.0, "1.0"},       {1e100, "1e100"},  {1.5e-7, "1.5e-7"},  {0.001, "0.001"},
      {1e15, "1000000000000000.0"},         {1e16, "1e16"},    {-0.0, "-0.0"},      {0.1, "0.1"},
      {1e-5, "0.00001"}, {1e-6, "1e-6"},    {123456789012345680000.0, "1.2345678901234568e20"},
      {-2.5, "-2.5"}};
  for (auto [v, text] : cases) EXPECT_EQ(json::format_float(v), text);
}

// Used to compare how a string is shown in a message: quote, backslash, tab, carriage return and
// line break get short escapes.
TEST(JsonReader, DebugQuoting) {
  EXPECT_EQ(json::debug_quoted("LOCK"), "\"LOCK\"");
  EXPECT_EQ(json::debug_quoted("a\"b\\c\td\re\nf"), "\"a\\\"b\\\\c\\td\\re\\nf\"");
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once. NUL has its own short form, \0; the other two control characters are written as hex code
  // points.
  EXPECT_EQ(json::debug_quoted(std::string("\0\x1b\x7f", 3)), "\"\\0\\u{1b}\\u{7f}\"");
  // Printable letters outside ASCII and the single quote stay as they are.
  EXPECT_EQ(json::debug_quoted("é'ü"), "\"é'ü\"");
  // The three bytes are one code point, U+200B, a zero-width space. It would be invisible in a
  // message, so it is escaped by code point and not byte by byte.
  EXPECT_EQ(json::debug_quoted("\xE2\x80\x8B"), "\"\\u{200b}\"");
}

}  // namespace
}  // namespace qmr::api
