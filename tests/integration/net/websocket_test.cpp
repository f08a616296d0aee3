/*
 * Tests the WebSocket connector against a development server in the same process, over TLS and in
 * plain. Client's reader coroutine moves every received item into a queue guarded by a mutex; the
 * test thread takes items out with next() and sends by running a coroutine to its end. The TLS
 * fixture first registers a computer over HTTP, because the token in the socket's URL comes from
 * there. Tests wait for one open session before they make the server act on it.
 */
#include "platform/net/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "fakes/net_run.hpp"
#include "net_fixture.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/url.hpp"

namespace qmr::test {
namespace {

using net::WsConnectError;
using net::WsItem;
using Kind = WsItem::Kind;

// One connection driven from the test thread: a single reader coroutine
// feeds every received item into a queue, as the agent's session does.
class Client {
 public:
  // Connects, then starts the reader only once the Client is on the heap: the reader's callback
  // keeps `this`, so the object must not move. A failed connect returns the error and starts no
  // reader.
  static std::variant<std::unique_ptr<Client>, WsConnectError> open(const std::string& url) {
    auto connector = net::make_websocket_connector();
    // The lambda takes parameters and captures nothing: parameters are copied into the coroutine's
    // frame, while captures would stay in the closure object and die with it.
    auto r = run_task([](std::shared_ptr<net::WebSocketConnector> c, std::string u)
                          -> rt::Task<std::variant<std::unique_ptr<net::WebSocket>, WsConnectError>> {
      co_return co_await c->connect(u);
    }(connector, url));
    if (auto* e = std::get_if<WsConnectError>(&r)) return *e;
    auto client = std::unique_ptr<Client>(new Client(std::move(std::get<0>(r))));
    client->start_reader();
    return client;
  }

  // The socket outlives the reader: close, then wait for the reader's end.
  ~Client() {
    run_task([](std::shared_ptr<net::WebSocket> s) -> rt::Task<bool> {
      co_await s->close();
      co_return true;
    }(socket_));
    // The reader still uses the queue, the mutex and the condition variable through `this`, so
    // none of them may be destroyed before its completion callback has run.
    std::unique_lock l(mutex_);
    cv_.wait(l, [&] { return reader_done_; });
  }

  // The next item other than a pong (the answers to our own pings).
  WsItem next() {
    std::unique_lock l(mutex_);
    for (;;) {
      // The ten seconds apply to each wait, so they start again after a skipped pong. The
      // predicate also covers items queued before the call.
      bool ok = cv_.wait_for(l, std::chrono::seconds(10), [&] { return !items_.empty(); });
      // A timeout becomes an Error item, so a test waiting for another kind fails with this text
      // instead of hanging.
      if (!ok) return WsItem{Kind::Error, "test: nothing received"};
      auto item = items_.front();
      items_.pop_front();
      if (item.kind != Kind::Pong) return item;
    }
  }

  // Blocks the calling thread until the send has finished, which is why the coroutine can borrow
  // the socket by raw pointer. The text is moved into the coroutine's frame.
  Result<void> send_text(std::string text) {
    return *run_task([](net::WebSocket* s, std::string t) -> rt::Task<std::optional<Result<void>>> {
      co_return co_await s->send_text(std::move(t));
    }(socket_.get(), std::move(text)));
  }

  void end_when_silent(std::chrono::steady_clock::duration limit) { socket_->end_when_silent(limit); }

  Result<void> send_ping() {
    return *run_task([](net::WebSocket* s) -> rt::Task<std::optional<Result<void>>> {
      co_return co_await s->send_ping("");
    }(socket_.get()));
  }

 private:
  explicit Client(std::unique_ptr<net::WebSocket> s) : socket_(std::move(s)) {}

  void start_reader() {
    // The completion handler runs whether read_all returns or throws, so the destructor's wait
    // ends in both cases.
    boost::asio::co_spawn(rt::executor(), read_all(socket_), [this](std::exception_ptr) {
      std::lock_guard l(mutex_);
      reader_done_ = true;
      // Notified with the lock held: the destructor cannot leave its wait and destroy cv_ until
      // this guard is released, after the call has returned.
      cv_.notify_all();
    });
  }

  rt::Task<void> read_all(std::shared_ptr<net::WebSocket> s) {
    for (;;) {
      auto item = co_await s->receive();
      // Only End stops the loop. Close and Error are queued like any other item and reading goes
      // on, so tests can check that End follows them. End itself is queued too.
      bool last = item.kind == Kind::End;
      {
        // The inner scope releases the lock before the next co_await; a suspended coroutine may
        // resume on another thread, which must not unlock this mutex.
        std::lock_guard l(mutex_);
        items_.push_back(item);
        cv_.notify_all();
      }
      if (last) co_return;
    }
  }

  // Shared with the reader and the closing coroutine, each of which holds its own reference while
  // it runs.
  std::shared_ptr<net::WebSocket> socket_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<WsItem> items_;
  bool reader_done_ = false;
};

class WebSocketTls : public TlsServerTest {
 protected:
  void SetUp() override {
    TlsServerTest::SetUp();
    auto http = net::make_http_client();
    auto r = run_task([](std::shared_ptr<net::HttpClient> c, std::string url) -> rt::Task<std::optional<Result<net::HttpResponse>>> {
      // A named request: g++ 12 mishandles braced temporaries inside co_await.
      net::HttpRequest req{"POST", url, {}, R"({"name":"Mac","platform":"macos","kind":"laptop"})"};
      co_return co_await c->send(std::move(req));
    }(http, server->base_url() + "/v1/computers"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a token.
    ASSERT_TRUE(r->ok());
    // The server is new for each test, so the first registered token is the one this request
    // created.
    token = server->model().registered_tokens().at(0);
    ws_url = net::to_websocket_url(server->base_url() + "/v1/ws") + "?token=" + net::form_urlencode(token);
  }

  // Reports a failed connect as a test failure and returns null, since ASSERT macros cannot be
  // used in a function that returns a value. Callers check the pointer before going on.
  std::unique_ptr<Client> connect() {
    auto r = Client::open(ws_url);
    if (auto* e = std::get_if<WsConnectError>(&r)) {
      ADD_FAILURE() << e->text;
      return nullptr;
    }
    return std::move(std::get<0>(r));
  }

  // Looks for a substring in all messages recorded so far, so an earlier message can satisfy it
  // too: each check needs a text not sent before in that test.
  bool server_saw(const std::string& text) {
    return server->wait_until(
        [&] {
          for (const auto& m : server->model().websocket_messages())
            if (m.find(text) != std::string::npos) return true;
          return false;
        },
        std::chrono::seconds(10));
  }

  std::string token;
  std::string ws_url;
};

TEST_F(WebSocketTls, ExchangesTextWhileAReadIsPending) {
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(server->wait_until([&] { return server->open_sessions() == 1; }, std::chrono::seconds(10)));
  // The reader is parked in receive() while these go out.
  ASSERT_TRUE(c->send_text(R"({"protocol":1,"type":"hello"})").ok());
  ASSERT_TRUE(c->send_ping().ok());
  ASSERT_TRUE(server_saw(R"({"protocol":1,"type":"hello"})"));

  ASSERT_EQ(server->send_lock(std::string("phone"), std::string("c1")), 1u);
  // The pong for the ping above may be queued ahead of the lock command; next() skips it.
  auto item = c->next();
  EXPECT_EQ(item.kind, Kind::Text);
  EXPECT_EQ(item.data, R"({"commandId":"c1","source":"phone","type":"lock"})");

  // Sends from several threads at once go out one after the other.
  std::vector<std::future<Result<void>>> sends;
  for (int i = 0; i < 5; ++i)
    sends.push_back(std::async(std::launch::async, [&c, i] { return c->send_text("burst " + std::to_string(i)); }));
  // get() waits for each sending thread, so `c` outlives the references they hold. The check below
  // asks only that all five texts arrive, not in which order.
  for (auto& f : sends) EXPECT_TRUE(f.get().ok());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(server_saw("burst " + std::to_string(i)));

  server->send_binary("\x01\x02");
  item = c->next();
  EXPECT_EQ(item.kind, Kind::Binary);
  EXPECT_EQ(item.data, "\x01\x02");
}

TEST(WebSocketPlain, ConnectsOverWs) {
  // Declared before the client and so destroyed after it: the client closes its connection while
  // the server still exists.
  devserver::DevServer server;
  ASSERT_TRUE(server.start().ok());
  auto http = net::make_http_client();
  auto r = run_task([](std::shared_ptr<net::HttpClient> c, std::string url) -> rt::Task<std::optional<Result<net::HttpResponse>>> {
    net::HttpRequest req{"POST", url, {}, R"({"name":"Mac","platform":"macos","kind":"laptop"})"};
    co_return co_await c->send(std::move(req));
  }(http, server.base_url() + "/v1/computers"));
  ASSERT_TRUE(r->ok());
  auto url = net::to_websocket_url(server.base_url() + "/v1/ws") + "?token=" + server.model().registered_tokens().at(0);
  auto opened = Client::open(url);
  // The streamed message is evaluated only on failure; on success this std::get would throw, as
  // the variant then holds the client.
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Client>>(opened)) << std::get<WsConnectError>(opened).text;
  auto& c = std::get<0>(opened);
  ASSERT_TRUE(server.wait_until([&] { return server.open_sessions() == 1; }, std::chrono::seconds(10)));
  server.push_notice("pairing.completed");
  auto item = c->next();
  EXPECT_EQ(item.kind, Kind::Text);
  EXPECT_EQ(item.data, R"({"type":"pairing.completed"})");
}

TEST_F(WebSocketTls, ServerPingIsAnsweredAndReported) {
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(server->wait_until([&] { return server->open_sessions() == 1; }, std::chrono::seconds(10)));
  server->send_ping("p1");
  server->push_notice("phones.changed");
  // The ping is reported before the message that followed it.
  auto item = c->next();
  EXPECT_EQ(item.kind, Kind::Ping);
  EXPECT_EQ(item.data, "p1");
  item = c->next();
  EXPECT_EQ(item.kind, Kind::Text);
  EXPECT_EQ(item.data, R"({"type":"phones.changed"})");
  // Still usable after the automatic pong.
  ASSERT_TRUE(c->send_text("after").ok());
  EXPECT_TRUE(server_saw("after"));

  // A quiet connection keeps only the latest control frames for the next message.
  for (int i = 0; i < 40; ++i) server->send_ping("p" + std::to_string(i));
  server->push_notice("phones.changed");
  int pings = 0;
  // Stops at the first item that is not a ping, normally the notice sent last. Of the 40 pings
  // between 1 and 16 may be reported; the exact number is left open.
  for (item = c->next(); item.kind == Kind::Ping; item = c->next()) ++pings;
  EXPECT_EQ(item.kind, Kind::Text);
  EXPECT_LE(pings, 16);
  EXPECT_GT(pings, 0);
}

TEST_F(WebSocketTls, CloseFromTheServerEndsTheStream) {
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(server->wait_until([&] { return server->open_sessions() == 1; }, std::chrono::seconds(10)));
  server->close_sessions();
  // An orderly close gives Close and then End, and the socket refuses sends afterwards.
  EXPECT_EQ(c->next().kind, Kind::Close);
  EXPECT_EQ(c->next().kind, Kind::End);
  auto sent = c->send_text("late");
  EXPECT_FALSE(sent.ok());
}

TEST_F(WebSocketTls, BrokenConnectionIsAReceiveError) {
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(server->wait_until([&] { return server->open_sessions() == 1; }, std::chrono::seconds(10)));
  server->drop_sessions();
  // No close frame came, so the item is an Error with a text, where an orderly close would give
  // Close. End follows in both cases.
  auto item = c->next();
  EXPECT_EQ(item.kind, Kind::Error);
  EXPECT_FALSE(item.data.empty());
  EXPECT_EQ(c->next().kind, Kind::End);
}

// The connection stays open but the server answers nothing more: a ping
// without any frame in return for the limit ends the connection, as a failed
// receive and failed sends with the same text. Answered pings keep it.
TEST_F(WebSocketTls, UnansweredPingEndsTheConnection) {
  const std::string timed_out = "IO error: Connection timed out (nothing received for 300 ms after a ping)";
  // Runs the whole script once for each way of falling silent, through a pointer to member
  // function and on a new connection each time.
  for (auto silence : {&devserver::DevServer::deafen_sessions, &devserver::DevServer::stall_sessions}) {
    auto c = connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(server->wait_until([&] { return server->open_sessions() == 1; }, std::chrono::seconds(10)));
    c->end_when_silent(std::chrono::milliseconds(300));
    for (int i = 0; i < 4; ++i) {  // answered: 400 ms pass without an end
      ASSERT_TRUE(c->send_ping().ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(c->send_text("still here").ok());
    ASSERT_TRUE(server_saw("still here"));

    ASSERT_EQ((*server.*silence)(), 1u);
    // The count must fall to zero here, or the next round's wait for one session could be met by
    // this old one.
    ASSERT_TRUE(server->wait_until([&] { return server->open_sessions() == 0; }, std::chrono::seconds(10)));
    // Taken before the ping goes out, so the measured time includes the full limit; a later start
    // could read slightly under 300 ms.
    const auto pinged = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->send_ping().ok());
    auto item = c->next();
    EXPECT_GE(std::chrono::steady_clock::now() - pinged, std::chrono::milliseconds(300));
    EXPECT_EQ(item.kind, Kind::Error);
    EXPECT_EQ(item.data, timed_out);
    EXPECT_EQ(c->next().kind, Kind::End);
    auto late = c->send_text("late");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), timed_out);
  }
}

TEST_F(WebSocketTls, RefusedHandshakeShowsTheStatusAndNoToken) {
  struct Case {
    std::uint16_t status;
    std::string url;
  };
  // One refusal for each of the first two cases, queued in the order of the list below: 403, then
  // 500. The third connect finds none left and is refused with 401 for its token.
  server->model().refuse_websocket_next(403, 1);
  server->model().refuse_websocket_next(500, 1);
  auto bad_token = net::to_websocket_url(server->base_url() + "/v1/ws") + "?token=not-the-token";
  for (const auto& c : {Case{403, ws_url}, Case{500, ws_url}, Case{401, bad_token}}) {
    auto r = Client::open(c.url);
    ASSERT_TRUE(std::holds_alternative<WsConnectError>(r)) << c.status;
    const auto& e = std::get<WsConnectError>(r);
    EXPECT_EQ(e.http_status, c.status);
    EXPECT_NE(e.text.find(std::to_string(c.status)), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find(token), std::string::npos);
    EXPECT_EQ(e.text.find("not-the-token"), std::string::npos);
  }
}

TEST_F(WebSocketTls, TransportFailuresHaveNoStatus) {
  auto stranger_dir = dir.path() / "stranger";
  struct Case {
    std::string url;
    bool distrust;
  };
  for (const auto& c : {Case{"ws://127.0.0.1:9/v1/ws?token=secret-token", false},  // refused
                        Case{"http://127.0.0.1:9/v1/ws?token=secret-token", false},  // not ws
                        Case{"wss:/v1/ws?token=secret-token", false},               // no host
                        Case{ws_url, true}}) {                                      // untrusted CA
    // Trusting a second CA alone leaves the server's certificate, issued by the fixture's CA,
    // without a trusted issuer, so the connect fails before any HTTP status exists.
    std::optional<TestCa> stranger;
    if (c.distrust) {
      stranger.emplace(stranger_dir);
      stranger->trust_only_this();
    }
    auto r = Client::open(c.url);
    ASSERT_TRUE(std::holds_alternative<WsConnectError>(r)) << c.url;
    const auto& e = std::get<WsConnectError>(r);
    EXPECT_FALSE(e.http_status.has_value()) << e.text;
    EXPECT_FALSE(e.text.empty());
    // Two checks because the URLs differ: the first three carry this literal, the last one the
    // registered token.
    EXPECT_EQ(e.text.find("secret-token"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find(token), std::string::npos) << e.text;
  }
}

}  // namespace
}  // namespace qmr::test
