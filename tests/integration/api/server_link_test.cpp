// The server link end to end over loopback TLS: the real HTTP and WebSocket
// clients against the development server, whose certificate comes from a
// test CA that the clients are made to trust alone.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/phone_removal.hpp"
#include "core/sync_loop.hpp"
#include "devserver/devserver.hpp"
#include "fakes/net_fakes.hpp"
#include "fakes/net_test_ca.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/websocket.hpp"
#include "realtime/channel.hpp"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// Runs the agent's sync and realtime loops, with the real network clients, against a server in the
// same process, and checks the requests it saw, the agent's state and the log. The test authority
// becomes the only trusted one while the server's options are built, which the fixture does before
// it creates any client. Each test begins without a token, so the first sync has to register
// unless the test plants one. Loops run in the background and their effects are awaited;
// sync_outcome instead runs a single cycle to its end.
devserver::Options tls_options(test::TestCa& ca) {
  auto leaf = ca.issue("devserver", "IP:127.0.0.1");
  ca.trust_only_this();
  devserver::Options o;
  o.cert_file = leaf.cert_file;
  o.key_file = leaf.key_file;
  return o;
}

struct ServerLink : testing::Test {
  ServerLink() {
    auto started = server.start();
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    // Guards the fixture itself: over plain HTTP the tests could pass without touching the
    // certificate at all.
    EXPECT_EQ(server.base_url().rfind("https://", 0), 0u);
    // Short enough for the stalled answer below, long enough for a TLS
    // exchange on loopback on a loaded machine.
    core = make_core(server.base_url() + "/ignored/path?q=1", 3s);
  }
  // Can be called again within a test to point a new core at another address or deadline. The new
  // core shares the fakes and the state.json path with the one it replaces.
  std::shared_ptr<Core> make_core(std::string base, std::chrono::milliseconds deadline) {
    CoreConfig c;
    c.app = app;
    c.api_base = std::move(base);
    c.http = net::make_http_client(deadline);
    c.store_path = dir.path() / "state.json";
    c.clock = clock;
    c.session = session;
    c.first_state.local = LocalInfo{"Mac de test", "Mac14,2", "macos", "macOS 15.1", "laptop"};
    return std::make_shared<Core>(std::move(c));
  }
  // Every cycle runs on the same io_context: the client's kept-alive
  // connections belong to the one they were opened on.
  std::string sync_outcome() {
    // Stays empty if the cycle never finishes, which then shows as "not run" and not as a success.
    std::optional<std::string> out;
    boost::asio::co_spawn(
        io,
        [&]() -> rt::Task<void> {
          auto r = co_await sync_once(*core);
          out = r.ok() ? "ok" : api::api_error_text(r.error());
        },
        rt::on_task_end);
    // run() leaves the context stopped once its work is done; without restart() the second cycle
    // in a test would return at once.
    io.restart();
    io.run();
    return out.value_or("not run");
  }
  boost::asio::io_context& io = test::kept_io_context();
  bool server_saw(const std::string& line) {
    auto r = server.model().requests();
    return std::find(r.begin(), r.end(), line) != r.end();
  }

  // Declaration order matters here: ca writes under ca_dir, and server needs the certificate that
  // ca issues. The constructor body runs after all of these members exist, so make_core can use
  // them.
  test::TempDir ca_dir;
  test::TestCa ca{ca_dir.path()};
  devserver::DevServer server{tls_options(ca)};
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();
  std::shared_ptr<test::FakeSessionControl> session = std::make_shared<test::FakeSessionControl>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::TempDir dir;
  std::shared_ptr<Core> core;
  test::LogCapture log;
};

TEST_F(ServerLink, RegistersFetchesThePairingCodeAndFollowsAPairedPhone) {
  // Both timings outlast the test, so the new phone below is picked up by raising sync_now and not
  // by waiting.
  test::Background sync(sync_loop(core, SyncTimings{1h, 480s}), {&core->sync_now});
  ASSERT_TRUE(test::eventually([&] { return app->count() == 4; }));
  // The exact list fixes the order and shows that nothing was sent twice: register, read the
  // computer, then ask for a code.
  EXPECT_EQ(server.model().requests(),
            (std::vector<std::string>{"POST /v1/computers 201", "GET /v1/computers/me 200",
                                      "POST /v1/computers/me/pairing-code 200"}));
  auto code = server.model().latest_code();
  ASSERT_TRUE(code);
  AppState s = snapshot(*core);
  ASSERT_TRUE(s.pairing);
  EXPECT_EQ(s.pairing->code, *code);
  EXPECT_EQ(s.pairing->url, "quillmere://pair/" + *code);
  EXPECT_TRUE(s.loaded);
  EXPECT_FALSE(s.api_error);
  ASSERT_TRUE(core->stored.lock()->token);

  // Pairing happens on the server alone. No WebSocket loop runs in this test to bring the notice,
  // so the test raises sync_now in its place.
  auto phone = server.pair_phone(*code, "iPhone de test", "ios", "auto");
  ASSERT_TRUE(phone.ok()) << phone.error();
  core->sync_now.raise();
  ASSERT_TRUE(test::eventually([&] { return snapshot(*core).phones.size() == 1; }));
  EXPECT_TRUE(test::eventually([&] { return core->alert_mode_on.has_permit(); }));
  // The list grew: a fresh code is fetched in the same cycle.
  EXPECT_TRUE(test::eventually([&] { return snapshot(*core).pairing->code != *code; }));

  auto removed = test::run_task(api::remove_phone(core, phone.value()));
  ASSERT_TRUE(removed.ok()) << removed.error();
  // Checked without waiting: the phone must already be gone from the state when remove_phone
  // returns.
  EXPECT_TRUE(snapshot(*core).phones.empty());
  // The token travels with the requests but must not reach the log.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(*core->stored.lock()->token), std::string::npos) << line;
}

TEST_F(ServerLink, WebSocketSessionLocksAndAcknowledges) {
  test::Background sync(sync_loop(core, SyncTimings{1h, 480s}), {&core->sync_now});
  // The session needs the token that registration stores, so the first sync is awaited before the
  // realtime loop starts.
  ASSERT_TRUE(test::eventually([&] { return snapshot(*core).loaded; }));
  test::Background ws(realtime::realtime_loop(core, net::make_websocket_connector(),
                                              realtime::RealtimeTimings{.token_wait = 10ms, .backoff_first = 10ms}));
  ASSERT_TRUE(test::eventually([&] { return snapshot(*core).online; }));
  // Being online does not yet mean that the server has read the agent's first message, so the
  // status text is awaited separately.
  ASSERT_TRUE(test::eventually([&] {
    auto m = server.model().websocket_messages();
    return std::any_of(m.begin(), m.end(), [](const std::string& x) { return x.find("\"status\"") != std::string::npos; });
  }));
  EXPECT_EQ(server.send_lock(std::string("iPhone"), std::string("cmd-1")), 1u);
  ASSERT_TRUE(test::eventually([&] {
    auto m = server.model().websocket_messages();
    return std::any_of(m.begin(), m.end(), [](const std::string& x) { return x.find("cmd-1") != std::string::npos; });
  }));
  // Needs no wait of its own, since the lock is expected to come before the acknowledgement just
  // seen.
  EXPECT_EQ(session->lock_calls, 1);
  EXPECT_EQ(server.close_sessions(), 1u);
  EXPECT_TRUE(test::eventually([&] { return server.connections_accepted() >= 2; }));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("token="), std::string::npos) << line;
}

TEST_F(ServerLink, AnswersBecomeTheExpectedFailures) {
  ASSERT_EQ(sync_outcome(), "ok");  // registered, with a fresh pairing code
  // The core's base carried a path and a query, and the URL in the error text must show neither.
  const std::string me_url = server.base_url() + "/v1/computers/me";
  // The columns follow the text that was read: a 204 is read as null and fails at column 4, an
  // empty body at column 0, and {} at column 2.
  const std::pair<devserver::Reply, std::string> cases[] = {
      {{204, "", false, false}, "serveur injoignable (invalid type: null, expected struct ComputerMe at line 1 column 4)"},
      {{200, "", false, false}, "serveur injoignable (EOF while parsing a value at line 1 column 0)"},
      {{200, "{}", false, false}, "serveur injoignable (missing field `computer` at line 1 column 2)"},
      {{404, "{}", false, false}, "réponse HTTP 404"},
      {{500, "", false, false}, "réponse HTTP 500"},
      {{200, "", true, false}, "serveur injoignable (error sending request for url (" + me_url + "))"},
  };
  for (const auto& [reply, text] : cases) {
    server.model().script("GET", "/v1/computers/me", reply);
    EXPECT_EQ(sync_outcome(), text) << reply.status;
  }
  // The same core must recover after the failures, with no scripted reply left over and no error
  // that sticks.
  EXPECT_EQ(sync_outcome(), "ok");
}

TEST_F(ServerLink, UnreachableServer) {
  // The port is read before the stop, so that the new core aims at an address where nothing
  // listens any more.
  auto port = server.port();
  server.stop();
  core = make_core("http://127.0.0.1:" + std::to_string(port), 1s);
  // The URL is that of the registration, because without a token it is the first call of a cycle.
  EXPECT_EQ(sync_outcome(), "serveur injoignable (error sending request for url (http://127.0.0.1:" +
                                std::to_string(port) + "/v1/computers))");
}

// A server that stops answering (deaf: it still reads; stalled: it no longer
// reads) over a connection that stays open: two ping periods after a ping
// that nothing answers, the session ends as a failed receive, "online" turns
// false, and the agent connects again.
TEST_F(ServerLink, ASilentServerEndsTheSessionAndTheAgentConnectsAgain) {
  test::Background sync(sync_loop(core, SyncTimings{1h, 480s}), {&core->sync_now});
  ASSERT_TRUE(test::eventually([&] { return snapshot(*core).loaded && core->stored.lock()->token; }));
  test::Background ws(realtime::realtime_loop(
      core, net::make_websocket_connector(),
      realtime::RealtimeTimings{.token_wait = 10ms, .backoff_first = 10ms, .ping_period = 500ms}));
  // The 1 s in the text is two ping periods of 500 ms; changing ping_period below changes this
  // line too.
  const std::string ended = "[ws] liaison interrompue : IO error: Connection timed out (nothing received for 1 s after a ping)";
  auto endings = [&] {
    auto lines = log.lines();
    return std::count(lines.begin(), lines.end(), ended);
  };
  for (auto silence : {&devserver::DevServer::deafen_sessions, &devserver::DevServer::stall_sessions}) {
    ASSERT_TRUE(test::eventually([&] { return snapshot(*core).online && server.open_sessions() == 1; }));
    // Both counts are taken before the silence, so that the checks after it see this round only.
    // Otherwise an earlier "online":false payload could satisfy the search.
    const auto before = endings();
    const auto emitted = app->count();
    EXPECT_EQ((server.*silence)(), 1u);
    ASSERT_TRUE(test::eventually([&] { return endings() == before + 1; }));
    // The new session must be up before the next round, which silences exactly one.
    ASSERT_TRUE(test::eventually([&] { return server.open_sessions() == 1 && snapshot(*core).online; }));
    auto payloads = app->payloads();
    EXPECT_TRUE(std::any_of(payloads.begin() + static_cast<std::ptrdiff_t>(emitted), payloads.end(),
                            [](const std::string& p) { return p.find("\"online\":false") != std::string::npos; }));
  }
}

// A token longer than any header can carry (a server's answer may hold one):
// every call fails with the builder's error, and the agent goes on.
TEST_F(ServerLink, ATokenNoHeaderCanCarryFailsTheCallsNotTheAgent) {
  const std::string huge(70000, 'k');
  *core->stored.lock() = Stored{"c1", huge, false, true};
  // A token is already stored, so the cycle does not register first but fails on building its
  // authorised request.
  EXPECT_EQ(sync_outcome(), "serveur injoignable (builder error)");
  auto removed = test::run_task(api::remove_phone(core, "p1"));
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "serveur injoignable (builder error)");
  {
    test::Background ws(realtime::realtime_loop(core, net::make_websocket_connector(),
                                                realtime::RealtimeTimings{.token_wait = 10ms, .backoff_first = 10ms}));
    ASSERT_TRUE(test::eventually([&] {
      auto lines = log.lines();
      return std::any_of(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("[ws] connexion impossible : "); });
    }));
  }
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(huge), std::string::npos);
}

TEST_F(ServerLink, RefusalsRegisterAgain) {
  test::Background sync(sync_loop(core, SyncTimings{1h, 480s}), {&core->sync_now});
  ASSERT_TRUE(test::eventually([&] { return snapshot(*core).pairing.has_value(); }));
  // A copy, because the stored token is replaced by the second registration.
  const std::string first_token = *core->stored.lock()->token;

  // Set before the loop starts, so the very first connection attempt meets the single 401.
  server.model().refuse_websocket_next(401, 1);
  test::Background ws(realtime::realtime_loop(core, net::make_websocket_connector(),
                                              realtime::RealtimeTimings{.token_wait = 10ms, .backoff_first = 10ms}));
  ASSERT_TRUE(test::eventually([&] { return snapshot(*core).online; }));
  EXPECT_NE(*core->stored.lock()->token, first_token);
  auto lines = log.lines();
  // Exactly one new registration: a second would mean that the fresh token was refused or that the
  // refusal was handled twice.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[api] jeton refusé, nouvel enregistrement"), 1);
  // A refused token has its own log line and must not also be reported as a failed connection.
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("[ws] connexion impossible")) << line;
}

}  // namespace
}  // namespace qmr
