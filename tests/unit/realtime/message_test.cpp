// What a received text asks for, the texts the agent sends, and the two
// rules of the channel (status, back-off).
#include <gtest/gtest.h>

#include "realtime/message.hpp"

namespace qmr::realtime {
namespace {

using namespace std::chrono_literals;
using Kind = Incoming::Kind;

// For Unreadable and Wake the detail stays empty and is not compared.
struct TextCase {
  std::string text;
  Kind kind;
  std::string detail;  // Lock: source + "|" + command id or "-"; Unknown: the type as shown
};

TEST(InterpretText, Table) {
  // Whitespace around the value is accepted, other trailing text is not. A source that is missing
  // or not a string falls back to "phone", and a commandId that is not a string counts as absent.
  // Types match exactly, case and spaces included; valid JSON without a string type gives None. A
  // type shown in the log has its quotes, backslashes and control characters escaped, while é
  // stays as it is.
  const TextCase cases[] = {
      {"ping", Kind::Unreadable, ""},
      {"{\"type\":\"lock\"} x", Kind::Unreadable, ""},
      {"", Kind::Unreadable, ""},
      {" {\"type\":\"pairing.completed\"}\n", Kind::Wake, ""},
      {R"({"type":"phones.changed","extra":[1]})", Kind::Wake, ""},
      {R"({"type":"lock"})", Kind::Lock, "phone|-"},
      {R"({"type":"lock","source":42,"commandId":"c1"})", Kind::Lock, "phone|c1"},
      {R"({"type":"lock","source":"iPhone de Zoé","commandId":42})", Kind::Lock, "iPhone de Zoé|-"},
      {R"({"type":"lock","commandId":null})", Kind::Lock, "phone|-"},
      {R"({"type":"LOCK"})", Kind::Unknown, "Some(\"LOCK\")"},
      {R"({"type":"lock "})", Kind::Unknown, "Some(\"lock \")"},
      {R"({"type":"a\"b\\c\n\t\u0000é"})", Kind::Unknown, "Some(\"a\\\"b\\\\c\\n\\t\\0é\")"},
      {R"({"type":7})", Kind::Unknown, "None"},
      {R"({"kind":"lock"})", Kind::Unknown, "None"},
      {R"([{"type":"lock"}])", Kind::Unknown, "None"},
      {"\"lock\"", Kind::Unknown, "None"},
      // One whole JSON value: a NUL or a byte-order mark does not end or start one.
      {std::string(R"({"type":"lock","commandId":"c1"})") + '\0' + "junk", Kind::Unreadable, ""},
      {"\xEF\xBB\xBF" R"({"type":"lock","commandId":"c1"})", Kind::Unreadable, ""},
  };
  for (const auto& c : cases) {
    Incoming in = interpret_text(c.text);
    EXPECT_EQ(in.kind, c.kind) << c.text;
    if (c.kind == Kind::Lock) {
      EXPECT_EQ(in.source + "|" + in.command_id.value_or("-"), c.detail) << c.text;
    }
    if (c.kind == Kind::Unknown) {
      EXPECT_EQ(in.type_shown, c.detail) << c.text;
    }
  }
}

TEST(RealtimeMessages, ExactBytes) {
  EXPECT_EQ(compact_text(hello_message()), R"({"protocol":1,"type":"hello"})");
  // Counting the bytes as well rules out a trailing newline or NUL.
  EXPECT_EQ(compact_text(hello_message()).size(), 29u);
  // Keys come out in alphabetical order at both levels, and an unknown battery is written as null
  // instead of being left out.
  EXPECT_EQ(compact_text(status_message({true, 80, true})),
            R"({"status":{"battery":80,"onMains":true,"state":"locked"},"type":"status"})");
  EXPECT_EQ(compact_text(status_message({false, std::nullopt, false})),
            R"({"status":{"battery":null,"onMains":false,"state":"unlocked"},"type":"status"})");
  // The quote is escaped but é goes out as raw UTF-8, so the id reads back exactly as it was
  // received.
  EXPECT_EQ(compact_text(lock_ack_message("c\"1é")), R"({"commandId":"c\"1é","type":"lock.ack"})");
  EXPECT_EQ(remote_lock_reason("phone"), "à distance (phone)");
}

TEST(StatusRule, SendsFirstChangedOrStale) {
  // A made-up instant: the rule takes the time as an argument, so the limits can be tested to the
  // nanosecond.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const StatusReport base{false, 50, true};
  const LastSent last{base, t0};
  EXPECT_TRUE(status_due(std::nullopt, base, t0, 60s));
  EXPECT_FALSE(status_due(last, base, t0 + 5s, 60s));
  // The limit is exclusive: at exactly 60 s the status is still fresh, and one nanosecond later it
  // is due.
  EXPECT_FALSE(status_due(last, base, t0 + 60s, 60s));
  EXPECT_TRUE(status_due(last, base, t0 + 60s + 1ns, 60s));
  // This case and the next three change a single field after just 1 s, so age cannot be what makes
  // them due. A battery going from 50 to unknown counts as a change.
  EXPECT_TRUE(status_due(last, {true, 50, true}, t0 + 1s, 60s));
  EXPECT_TRUE(status_due(last, {false, 51, true}, t0 + 1s, 60s));
  EXPECT_TRUE(status_due(last, {false, std::nullopt, true}, t0 + 1s, 60s));
  EXPECT_TRUE(status_due(last, {false, 50, false}, t0 + 1s, 60s));
}

TEST(RealtimeBackoff, DoublesUpToThirtySeconds) {
  std::vector<long> waits;
  std::chrono::steady_clock::duration d = 1s;
  for (int i = 0; i < 8; ++i) {
    // Records the wait before it is doubled, so the first entry is the starting 1 s. After 16 the
    // double would be 32, which is cut to 30 and stays there.
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    d = next_backoff(d, 30s);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

}  // namespace
}  // namespace qmr::realtime
