// The channel against a scripted connection: the URL, the session's sends
// and reactions, and the reconnection states.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/net_fakes.hpp"
#include "realtime/channel.hpp"

namespace qmr::realtime {
namespace {

using namespace std::chrono_literals;
using net::WsItem;
using test::eventually;

WsItem text(std::string t) { return {WsItem::Kind::Text, std::move(t)}; }

// Matches on the start of a line, so a test can check the fixed part of a log message and leave
// out error text that varies.
bool has_line(const test::LogCapture& log, std::string_view prefix) {
  for (const auto& l : log.lines())
    if (l.starts_with(prefix)) return true;
  return false;
}

TEST(RealtimeUrl, SchemePathAndTokenPair) {
  // The base's path, query and fragment are dropped while host and port stay; https becomes wss
  // and http becomes ws. The third token pins form-style encoding: a space turns into +, é into
  // its two UTF-8 bytes %C3%A9, and ~ is escaped although * - . _ pass unchanged.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://api.quillmere.test:8443/base/?q=1#f", "tok", "wss://api.quillmere.test:8443/v1/ws?token=tok"},
      {"http://127.0.0.1:9000", "tok", "ws://127.0.0.1:9000/v1/ws?token=tok"},
      {"https://h.test/", "a b+/=é*-._~", "wss://h.test/v1/ws?token=a+b%2B%2F%3D%C3%A9*-._%7E"},
  };
  for (const auto& [base, token, url] : cases) EXPECT_EQ(realtime_url(base, token), std::optional<std::string>(url));
}

// One session run on its own thread, driven from the test.
struct RealtimeSession : testing::Test {
  test::LinkFixture f{Stored{"c1", "tok", false, true}};
  test::LogCapture log;
  // Shared by the test and the fake socket, so the sent texts can still be read after the runner
  // has destroyed its socket.
  std::shared_ptr<test::FakeWebSocket::Shared> conn = std::make_shared<test::FakeWebSocket::Shared>();
  // Written by the runner thread without a lock; read it after finish(), whose join makes the
  // write visible. It stays empty until the session has returned.
  std::optional<Result<void>> result;
  std::thread runner;

  // Timings are captured by value because the thread outlives this call. The session runs to its
  // end on the runner, so tests steer it through conn and poll with eventually().
  void start(RealtimeTimings t = {}) {
    runner = std::thread([this, t] {
      auto ws = std::make_unique<test::FakeWebSocket>(conn);
      result.emplace(test::run_task([&]() -> rt::Task<Result<void>> {
        auto r = co_await run_session(*f.core, *ws, t);
        ws.reset();  // ends the pending read, as dropping a real connection does
        co_return r;
      }()));
    });
  }
  std::vector<std::string> sent() { return test::sent_texts(*conn); }
  // Counts messages containing the needle, not occurrences of it: a message holding it twice
  // counts once.
  std::size_t count_sent(std::string_view needle) {
    auto s = sent();
    return std::count_if(s.begin(), s.end(), [&](const std::string& x) { return x.find(needle) != std::string::npos; });
  }
  // Does nothing to stop the session: whatever ends it (Close, End, Error or a failed send) must
  // already be arranged, or the join blocks.
  void finish() {
    if (runner.joinable()) runner.join();
  }
  // A failed ASSERT leaves the test body with the session still running, and destroying a joinable
  // std::thread terminates the process. The End item lets run_session return; this body runs
  // before the members are destroyed, so the fixture is still there for the thread.
  ~RealtimeSession() override {
    if (runner.joinable()) {
      test::push_incoming(*conn, {WsItem::Kind::End, {}});
      runner.join();
    }
  }
};

TEST_F(RealtimeSession, HelloThenStatusAndPing) {
  start();
  // Hello, status and ping make three. Only the hello has a checked position; the other two are
  // looked up by content, so their relative order is free.
  ASSERT_TRUE(eventually([&] { return sent().size() >= 3; }));
  auto s = sent();
  EXPECT_EQ(s[0], R"({"protocol":1,"type":"hello"})");
  EXPECT_EQ(count_sent(R"({"status":{"battery":null,"onMains":false,"state":"unlocked"},"type":"status"})"), 1u);
  EXPECT_EQ(count_sent("<ping>"), 1u);
  // Two ping periods without any frame in return end the connection.
  EXPECT_EQ(conn->silence_limit, std::optional<std::chrono::steady_clock::duration>(50s));
  test::push_incoming(*conn, {WsItem::Kind::Close, "bye"});
  finish();
  ASSERT_TRUE(result && result->ok());
}

TEST_F(RealtimeSession, StatusIsResentWhenChangedOrStale) {
  // The short period makes the status check run often, while the long ping period keeps further
  // pings out of the way.
  start(RealtimeTimings{.status_period = 1ms, .ping_period = 1h});
  ASSERT_TRUE(eventually([&] { return count_sent("\"type\":\"status\"") == 1; }));
  write_state(*f.core, [](AppState& s) { s.session_locked = true; });
  // The opening quote in the needle matters: it keeps "unlocked" from counting as "locked".
  ASSERT_TRUE(eventually([&] { return count_sent("\"state\":\"locked\"") == 1; }));
  // Moves the fixture's clock instead of waiting. At 61 s the locked status is past the 60 s
  // limit, so the same content goes out a second time.
  f.clock->advance(61s);
  ASSERT_TRUE(eventually([&] { return count_sent("\"state\":\"locked\"") == 2; }))
      << count_sent("\"state\":\"locked\"") << " " << sent().size() << " " << sent().back();
}

TEST_F(RealtimeSession, LockIsAcknowledgedEvenWhenItFails) {
  // A non-zero result makes the lock fail, which the log line at the end confirms.
  f.session->lock_result = 7;
  start(RealtimeTimings{.status_period = 1h, .ping_period = 1h});
  test::push_incoming(*conn, text(R"({"type":"lock","source":"iPhone","commandId":"c1"})"));
  // The numeric commandId is treated as absent: the lock is still attempted, but there is nothing
  // to acknowledge.
  test::push_incoming(*conn, text(R"({"type":"lock","commandId":42})"));
  // Both locks must have been tried before the Close is pushed, so that ending the session cannot
  // cut the second one short.
  ASSERT_TRUE(eventually([&] { return f.session->lock_calls == 2; }));
  test::push_incoming(*conn, {WsItem::Kind::Close, {}});
  finish();
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(count_sent(R"({"commandId":"c1","type":"lock.ack"})"), 1u);
  // Together with the exact match above, this shows that the second lock produced no
  // acknowledgement of any form.
  EXPECT_EQ(count_sent("lock.ack"), 1u);
  EXPECT_TRUE(has_line(log, "[ws] verrouillage impossible : "));
}

TEST_F(RealtimeSession, NoticesWakeTheSyncAndOddMessagesAreLogged) {
  start(RealtimeTimings{.status_period = 1h, .ping_period = 1h});
  // End has to come last, since it is what lets finish() return.
  for (auto item : {text(R"({"type":"phones.changed"})"), text("ping"), text(R"({"type":"LOCK"})"),
                    text(R"({"type":5})"), WsItem{WsItem::Kind::Binary, "x"}, WsItem{WsItem::Kind::Pong, ""},
                    WsItem{WsItem::Kind::Ping, ""}, WsItem{WsItem::Kind::End, ""}})
    test::push_incoming(*conn, item);
  finish();
  ASSERT_TRUE(result && result->ok());
  // The phones.changed notice leaves its wake-up as a stored permit, which can be checked after
  // the session is over.
  EXPECT_TRUE(f.core->sync_now.has_permit());
  EXPECT_EQ(f.session->lock_calls, 0);
  // The whole log is compared, so the notice and the Binary, Pong, Ping and End items are also
  // shown to log nothing. A type that is not a string, such as 5, is reported as None.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[ws] message illisible : ping", "[ws] type inconnu : Some(\"LOCK\")",
                                                   "[ws] type inconnu : None"}));
}

TEST_F(RealtimeSession, ReceiveErrorEndsWithItsText) {
  start(RealtimeTimings{.status_period = 1h, .ping_period = 1h});
  test::push_incoming(*conn, {WsItem::Kind::Error, "connexion réinitialisée"});
  finish();
  // Unlike Close and End, which give an ok result, an Error item makes the session fail and hands
  // its text on unchanged.
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error(), "connexion réinitialisée");
}

// A server that stopped reading (our send is stuck) and keeps sending: the
// one reader stops taking items once the mailbox is full, by count or by
// bytes, and nothing is lost once the send goes through.
TEST(RealtimeMailbox, AStuckSessionHoldsTheReaderBack) {
  struct Case {
    std::size_t size;   // of each unreadable message
    std::size_t count;  // sent by the server
    std::size_t held;   // what fills the mailbox
  };
  // The small messages fill the mailbox by count. The large ones fill it by bytes: four of 300
  // KiB, 1200 KiB together, are held long before the count matters.
  const Case cases[] = {{16, 1000, kMailboxItems}, {300 * 1024, 20, 4}};
  for (const auto& c : cases) {
    test::LinkFixture f{Stored{"c1", "tok", false, true}};
    test::LogCapture log;
    auto conn = std::make_shared<test::FakeWebSocket::Shared>();
    conn->hold_sends_after = 1;  // the hello goes out, the first status does not
    // Filled without the mutex because the runner does not exist yet. A run of x is not JSON, so
    // each handled message gives one log line, and the log's length serves as the count of handled
    // messages.
    for (std::size_t i = 0; i < c.count; ++i) conn->incoming.push_back(text(std::string(c.size, 'x')));
    std::optional<Result<void>> result;
    std::thread runner([&] {
      auto ws = std::make_unique<test::FakeWebSocket>(conn);
      result.emplace(test::run_task([&]() -> rt::Task<Result<void>> {
        auto r = co_await run_session(*f.core, *ws, RealtimeTimings{.status_period = 1h, .ping_period = 1h});
        ws.reset();
        co_return r;
      }()));
    });
    // Taken from the connection but not yet handled: the mailbox, plus the
    // one item in the reader's hand.
    auto waiting = [&] {
      // This mutex is taken and released inside each helper, so the two can be called one after
      // the other in the same condition.
      std::lock_guard l(conn->mutex);
      // Received minus handled. With 300 KiB messages and two already logged, a full mailbox shows
      // as received 7: 7 - 2 = 4 held + 1 in hand.
      return conn->received - log.lines().size();
    };
    // The session may handle a few messages before its first status tick;
    // once that send is parked, it handles nothing more.
    auto parked = [&] {
      std::lock_guard l(conn->mutex);
      return conn->sends_parked > 0;
    };
    // EXPECT rather than ASSERT until the join below: returning early would destroy a joinable
    // thread and terminate the process.
    EXPECT_TRUE(eventually([&] { return parked() && waiting() == c.held + 1; })) << c.size << ": " << waiting();
    // The count could equal the limit just in passing while the reader goes on. Looking again
    // after a pause shows that it has really stopped.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(waiting(), c.held + 1) << c.size;

    test::release_sends(*conn);
    // Reaching the full count means the messages left on the connection were read as well once the
    // mailbox drained.
    EXPECT_TRUE(eventually([&] { return log.lines().size() == c.count; })) << c.size;
    test::push_incoming(*conn, {WsItem::Kind::Close, {}});
    runner.join();
    ASSERT_TRUE(result && result->ok()) << c.size;
  }
}

TEST_F(RealtimeSession, FailedSendEndsTheSession) {
  conn->fail_sends_after = 1;  // the hello goes out, nothing after it
  start();
  // No closing item is pushed: the failed send alone has to end the session, or this join would
  // not return.
  finish();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error(), "connexion fermée");
}

// The whole task, with waits short enough not to matter.
struct RealtimeLoop : testing::Test {
  // The space and the slash make the raw token differ from its URL form, tok+en%2Fclair, so the
  // log test can cover both spellings.
  test::LinkFixture f{Stored{"c1", "tok en/clair", false, true}};
  test::LogCapture log;
  std::shared_ptr<test::FakeWebSocketConnector> connector = std::make_shared<test::FakeWebSocketConnector>();
  RealtimeTimings t{.token_wait = 1ms, .backoff_first = 1ms, .backoff_max = 2ms, .status_period = 1h, .ping_period = 1h};
};

TEST_F(RealtimeLoop, WaitsQuietlyForAToken) {
  f.core->stored.lock()->token.reset();
  test::Background loop(realtime_loop(f.core, connector, t));
  EXPECT_EQ(connector->attempts(), 0u);
  // The lock lasts for this statement only, so the running loop can take it again and find the new
  // token without being restarted.
  f.core->stored.lock()->token = "t2";
  ASSERT_TRUE(eventually([&] { return connector->attempts() >= 1; }));
  EXPECT_EQ(connector->urls().at(0), "wss://api.quillmere.test/v1/ws?token=t2");
  // With no answer queued in the connector, an attempt is refused, and that is logged like any
  // other failed connection.
  EXPECT_TRUE(eventually([&] { return has_line(log, "[ws] connexion impossible : connexion refusée"); }));
}

TEST_F(RealtimeLoop, FailedAttemptsKeepTheTokenOutOfTheLog) {
  const std::string url = "wss://api.quillmere.test/v1/ws?token=tok+en%2Fclair";
  // The URL form of the token disappears with the whole query, as the first expected log line
  // shows.
  connector->refuse_next(std::nullopt, "error for url (" + url + "): refused");
  // Here the raw token stands in the text and is replaced by ***. A 403 does not discard the
  // token: the loop goes on to a third attempt.
  connector->refuse_next(403, "HTTP 403 tok en/clair");
  {
    test::Background loop(realtime_loop(f.core, connector, t));
    ASSERT_TRUE(eventually([&] { return connector->attempts() >= 3; }));
  }
  auto lines = log.lines();
  // At least two, because the third attempt may add a line of its own before the loop ends.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[ws] connexion impossible : error for url (wss://api.quillmere.test/v1/ws): refused");
  EXPECT_EQ(lines[1], "[ws] connexion impossible : HTTP 403 ***");
  EXPECT_EQ(connector->urls().at(0), url);
  EXPECT_EQ(f.app->count(), 0u);  // "online" stays false without an event
}

TEST_F(RealtimeLoop, RefusedHandshakeForgetsTheToken) {
  connector->refuse_next(401, "HTTP 401");
  {
    test::Background loop(realtime_loop(f.core, connector, t));
    ASSERT_TRUE(eventually([&] { return !f.core->stored.lock()->token.has_value(); }));
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[api] jeton refusé, nouvel enregistrement"});
  // Once the token is gone the loop is back to waiting for one, so the refusal is not followed by
  // another attempt.
  EXPECT_EQ(connector->attempts(), 1u);
  // The permit wakes the sync, which has to register again to obtain a token.
  EXPECT_TRUE(f.core->sync_now.has_permit());
}

// The handshake with the old token is refused after the sync loop has already
// registered again: the new token is kept and the next attempt carries it.
TEST_F(RealtimeLoop, LateRefusalOfAnOldTokenKeepsTheNewOne) {
  struct ReRegistered : net::WebSocketConnector {
    Core* core = nullptr;
    std::mutex mutex;
    std::vector<std::string> urls;
    rt::Task<std::variant<std::unique_ptr<net::WebSocket>, net::WsConnectError>> connect(std::string url) override {
      bool first;
      {
        // The test thread polls urls while the loop appends to it, hence a mutex of its own.
        std::lock_guard l(mutex);
        urls.push_back(url);
        first = urls.size() == 1;
      }
      if (first) {
        // Swaps the credentials while the attempt with the old token is still under way. The guard
        // ends with this block, before the loop receives the 401 and turns to the stored values.
        auto stored = core->stored.lock();
        stored->computer_id = "c2";
        stored->token = "new";
      }
      // Later attempts fail without an HTTP status, so they count as plain connection failures and
      // leave the new token alone.
      co_return net::WsConnectError{first ? std::optional<std::uint16_t>(401) : std::nullopt, "HTTP error: 401"};
    }
  };
  auto late = std::make_shared<ReRegistered>();
  late->core = f.core.get();
  {
    test::Background loop(realtime_loop(f.core, late, t));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(late->mutex);
      return late->urls.size() >= 2;
    }));
  }
  EXPECT_EQ(late->urls.at(1), "wss://api.quillmere.test/v1/ws?token=new");
  EXPECT_EQ(*f.core->stored.lock(), (Stored{"c2", "new", false, true}));
  // A permit here would mean that the late 401 had asked for yet another registration.
  EXPECT_FALSE(f.core->sync_now.has_permit());
  for (const auto& l : log.lines()) EXPECT_NE(l, "[api] jeton refusé, nouvel enregistrement");
}

TEST_F(RealtimeLoop, SessionSetsOnlineAndEndsQuietlyOnClose) {
  // Queued before the loop starts so that its first attempt is the one accepted; later attempts
  // find nothing queued and fail.
  auto conn = connector->accept_next();
  {
    test::Background loop(realtime_loop(f.core, connector, t));
    ASSERT_TRUE(eventually([&] { return snapshot(*f.core).online; }));
    ASSERT_TRUE(eventually([&] { return test::sent_texts(*conn).size() >= 3; }));
    test::push_incoming(*conn, {WsItem::Kind::Close, {}});
    // A second attempt shows that a closed session leads back to connecting instead of ending the
    // loop.
    ASSERT_TRUE(eventually([&] { return !snapshot(*f.core).online && connector->attempts() >= 2; }));
  }
  auto payloads = f.app->payloads();
  // One event per change of online. The failed attempts after the close leave it false and add no
  // event.
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_NE(payloads[0].find("\"online\":true"), std::string::npos);
  EXPECT_NE(payloads[1].find("\"online\":false"), std::string::npos);
  EXPECT_EQ(log.lines().at(0), "[ws] connecté");
  for (const auto& l : log.lines()) EXPECT_FALSE(l.starts_with("[ws] liaison interrompue")) << l;
}

TEST_F(RealtimeLoop, BrokenSessionIsLogged) {
  auto conn = connector->accept_next();
  {
    test::Background loop(realtime_loop(f.core, connector, t));
    ASSERT_TRUE(eventually([&] { return snapshot(*f.core).online; }));
    test::push_incoming(*conn, {WsItem::Kind::Error, "Connection reset by peer"});
    ASSERT_TRUE(eventually([&] { return has_line(log, "[ws] liaison interrompue : Connection reset by peer"); }));
  }
  // An Error item takes online back to false just as a Close does; the difference lies in the log
  // line.
  EXPECT_FALSE(snapshot(*f.core).online);
}

}  // namespace
}  // namespace qmr::realtime
