// The sync loop against a scripted server: registration, record, lists,
// pairing-code rule, failures and the refused token.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/pairing.hpp"
#include "core/sync_loop.hpp"
#include "fakes/net_fakes.hpp"

namespace qmr {
namespace {

using test::http_answer;
using test::LinkFixture;
using test::run_task;
using namespace std::chrono_literals;

// The id is pasted into the JSON without escaping, here and in phone(), so pass no quotes or
// backslashes.
std::string computer(const std::string& id) {
  return R"({"id":")" + id + R"(","name":"n","platform":"macos","kind":"laptop","state":"unlocked","onMains":true})";
}

std::string phone(const std::string& id, const std::string& mode) {
  return R"({"id":")" + id + R"(","name":"P","platform":"ios","proximityMode":")" + mode + R"(","pairedAt":"t"})";
}

// A small in-memory server: answers by path, counts calls, can refuse.
struct FakeServer {
  // Held by the handler for a whole request. A test that changes a field while a background loop
  // is running must take it too.
  std::mutex m;
  std::vector<std::string> phones;  // JSON of each phone
  std::string me_id = "c1";
  std::uint16_t me_status = 200;
  std::uint16_t register_status = 200;
  std::uint16_t pairing_status = 200;
  int codes = 0;

  void install(test::FakeHttpClient& http) {
    http.set_handler([this](const net::HttpRequest& r) -> Result<net::HttpResponse> {
      std::lock_guard l(m);
      // The three suffixes exclude one another, since "/v1/computers/me" does not end with
      // "/v1/computers", so the order of the checks does not matter.
      if (r.url.ends_with("/v1/computers")) {
        if (register_status != 200) return http_answer(register_status);
        return http_answer(200, R"({"id":"c1","token":"tok1"})");
      }
      if (r.url.ends_with("/v1/computers/me")) {
        if (me_status != 200) return http_answer(me_status);
        std::string list;
        for (const auto& p : phones) list += (list.empty() ? "" : ",") + p;
        return http_answer(200, "{\"computer\":" + computer(me_id) + ",\"phones\":[" + list +
                                    "],\"otherComputers\":[" + computer("c9") + "]}");
      }
      if (r.url.ends_with("/pairing-code")) {
        if (pairing_status != 200) return http_answer(pairing_status);
        ++codes;
        // The counter makes each code distinct, the first being "K 1/x". The space and the slash
        // would reveal any escaping on the way to the link.
        return http_answer(200, R"({"code":"K )" + std::to_string(codes) + R"(/x","expiresAt":"soon"})");
      }
      return http_answer(404);
    });
  }
};

struct SyncLoop : testing::Test {
  SyncLoop() {
    AppState first;
    first.local = LocalInfo{"Mac de Zoé", "MacBookAir10,1", "macos", "macOS 15.1", "laptop"};
    // An empty Stored has neither id nor token, so a cycle has to register first. Tests that start
    // from a registered computer overwrite the store before running anything.
    f = std::make_unique<LinkFixture>(Stored{}, first);
    server.install(*f->http);
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    // Keeps the path only. A URL without "/v1" would make substr throw, as find then returns npos.
    for (const auto& r : f->http->requests()) out.push_back(r.method + " " + r.url.substr(r.url.find("/v1")));
    return out;
  }
  std::unique_ptr<LinkFixture> f;
  FakeServer server;
  test::LogCapture log;
};

TEST_F(SyncLoop, FirstCycleRegistersFetchesAndPairs) {
  {
    test::Background loop(sync_loop(f->core, SyncTimings{1h, 480s}), {&f->core->sync_now});
    // With a period of one hour only the first cycle runs, and it hands over four payloads. The
    // inner scope then ends the loop, so the checks below read a state that no longer changes.
    ASSERT_TRUE(test::eventually([&] { return f->app->count() == 4; }));
  }
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v1/computers", "GET /v1/computers/me",
                                               "POST /v1/computers/me/pairing-code"}));
  // The exact body: of the local details, "MacBookAir10,1" must not be sent.
  EXPECT_EQ(f->http->requests()[0].body,
            std::optional<std::string>(R"({"name":"Mac de Zoé","platform":"macos","kind":"laptop","osVersion":"macOS 15.1"})"));
  EXPECT_EQ(*f->core->stored.lock(), (Stored{"c1", "tok1", false, true}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[api] ordinateur enregistré : c1", "[api] code d'association : K 1/x"}));
  AppState s = snapshot(*f->core);
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.computer_id, std::optional<std::string>("c1"));
  EXPECT_EQ(s.other_computers.size(), 1u);
  EXPECT_EQ(s.pairing, (std::optional<PairingInfo>(PairingInfo{"K 1/x", "quillmere://pair/K 1/x", "soon"})));
  // The order matters: the id is published in the first payload, and `loaded` is still false in
  // the third and turns true only in the last, at the end of the cycle.
  const auto payloads = f->app->payloads();
  EXPECT_NE(payloads[0].find("\"computerId\":\"c1\""), std::string::npos);
  EXPECT_NE(payloads[3].find("\"loaded\":true"), std::string::npos);
  EXPECT_NE(payloads[2].find("\"loaded\":false"), std::string::npos);
  // The first request after registration already carries the token that registration returned.
  EXPECT_EQ(f->http->requests()[1].headers.at(0).value, "Bearer tok1");
}

TEST_F(SyncLoop, UnreachableServerIsRecordedAndTheLoopMarksLoaded) {
  f->http->set_handler([](const net::HttpRequest& r) -> Result<net::HttpResponse> {
    return fail("error sending request for url (" + r.url + ")");
  });
  {
    test::Background loop(sync_loop(f->core, SyncTimings{1h, 480s}), {&f->core->sync_now});
    // `loaded` has to become true even though the cycle failed, otherwise this wait would run out.
    ASSERT_TRUE(test::eventually([&] { return snapshot(*f->core).loaded; }));
  }
  const std::string text = "serveur injoignable (error sending request for url (https://api.quillmere.test/v1/computers))";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[api] synchronisation impossible : " + text});
  EXPECT_EQ(snapshot(*f->core).api_error, std::optional<std::string>(text));
  EXPECT_EQ(f->http->count(), 1u);  // the next cycle waits for the period
  EXPECT_EQ(*f->core->stored.lock(), Stored{});
}

TEST_F(SyncLoop, RefusedTokenRegistersAgainAtOnce) {
  *f->core->stored.lock() = Stored{"old", "stale", false, true};
  server.me_status = 401;
  {
    test::Background loop(sync_loop(f->core, SyncTimings{1h, 480s}), {&f->core->sync_now});
    // The second request is the new registration, so the 401 has been acted on by now. The status
    // is then flipped under the lock because the loop is still running.
    ASSERT_TRUE(test::eventually([&] { return f->http->count() >= 2; }));
    {
      std::lock_guard l(server.m);
      server.me_status = 200;
    }
    ASSERT_TRUE(test::eventually([&] { return snapshot(*f->core).pairing.has_value(); }));
  }
  auto p = paths();
  // The shortest run is four requests: refused fetch, registration, fetch, pairing code. More
  // refused rounds may fit in before the status flips, so only the first two and the last are
  // pinned.
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(p[0], "GET /v1/computers/me");
  EXPECT_EQ(p[1], "POST /v1/computers");
  EXPECT_EQ(p.back(), "POST /v1/computers/me/pairing-code");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("synchronisation impossible"), std::string::npos) << line;
  EXPECT_EQ(log.lines().at(0), "[api] jeton refusé, nouvel enregistrement");
  EXPECT_FALSE(snapshot(*f->core).api_error);
  EXPECT_EQ(f->core->stored.lock()->token, std::optional<std::string>("tok1"));
}

// A refused registration must not turn the loop into a stream of requests:
// the next attempt waits for the period.
TEST_F(SyncLoop, RefusedRegistrationWaitsForThePeriod) {
  server.register_status = 401;
  {
    test::Background loop(sync_loop(f->core, SyncTimings{150ms, 480s}), {&f->core->sync_now});
    // The second request proves that the loop does try again once the period has passed.
    ASSERT_TRUE(test::eventually([&] { return f->http->count() >= 2; }));
    std::this_thread::sleep_for(100ms);
  }
  // Two or three attempts in about 250 ms, not thousands.
  EXPECT_LE(f->http->count(), 4u);
  EXPECT_EQ(*f->core->stored.lock(), Stored{});
}

TEST_F(SyncLoop, PairingCodeIsFetchedOnlyWhenDue) {
  *f->core->stored.lock() = Stored{"c1", "tok", false, true};
  auto pairing_fetches = [&] {
    int n = 0;
    for (const auto& p : paths()) n += p.ends_with("pairing-code");
    return n;
  };
  // Cycles are run one at a time without the loop, and time moves only through the fake clock, so
  // the limits can be hit to the millisecond.
  ASSERT_TRUE(run_task(sync_once(*f->core)).ok());
  EXPECT_EQ(pairing_fetches(), 1);  // never fetched
  f->clock->advance(480s);
  ASSERT_TRUE(run_task(sync_once(*f->core)).ok());
  EXPECT_EQ(pairing_fetches(), 1);  // exactly 480 s is not due
  f->clock->advance(1ms);
  ASSERT_TRUE(run_task(sync_once(*f->core)).ok());
  EXPECT_EQ(pairing_fetches(), 2);

  // No time has passed since the last fetch. The list growing from 0 to 1 phone is what makes a
  // new code due; the steps below, 1 to 1 and 1 to 0, must not.
  server.phones = {phone("p1", "off")};  // a phone has just paired
  ASSERT_TRUE(run_task(sync_once(*f->core)).ok());
  EXPECT_EQ(pairing_fetches(), 3);
  server.phones = {phone("p2", "off")};  // same length, another phone
  ASSERT_TRUE(run_task(sync_once(*f->core)).ok());
  server.phones = {};
  ASSERT_TRUE(run_task(sync_once(*f->core)).ok());
  EXPECT_EQ(pairing_fetches(), 3);

  // The age of the code is now minus one hour, which is not above 480 s. Computed as an unsigned
  // number it would look huge and trigger a fetch.
  f->clock->set(f->clock->now() - 1h);  // a clock reading before the fetch
  ASSERT_TRUE(run_task(sync_once(*f->core)).ok());
  EXPECT_EQ(pairing_fetches(), 3);
}

TEST_F(SyncLoop, FailedPairingFetchKeepsTheListsAndTheOldCode) {
  *f->core->stored.lock() = Stored{"c1", "tok", false, true};
  server.phones = {phone("p1", "off")};
  server.pairing_status = 500;
  auto r = run_task(sync_once(*f->core));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(api::api_error_text(r.error()), "réponse HTTP 500");
  AppState s = snapshot(*f->core);
  // The lists are applied before the pairing code is requested, so they survive its failure
  // although the cycle as a whole returns an error.
  EXPECT_EQ(s.phones.size(), 1u);
  EXPECT_FALSE(s.pairing);
  // Still unset, so the code counts as never fetched and the next cycle is due to ask again.
  EXPECT_FALSE(f->core->pairing_fetched_at.lock()->has_value());
}

TEST_F(SyncLoop, AlertModeFollowsTheProximityModes) {
  *f->core->stored.lock() = Stored{"c1", "tok", false, true};
  // One "remind" phone beside an "off" one is enough to raise the signal; no phones, or only
  // "off", must leave it without a permit.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, false}, {{phone("a", "off")}, false}, {{phone("a", "off"), phone("b", "remind")}, true}};
  for (const auto& [phones, alert] : cases) {
    server.phones = phones;
    ASSERT_TRUE(run_task(sync_once(*f->core)).ok());
    EXPECT_EQ(f->core->alert_mode_on.has_permit(), alert);
    // Consume a raised permit for the next case.
    if (alert) run_task([&]() -> rt::Task<int> { co_await f->core->alert_mode_on.wait(); co_return 0; }());
  }
}

TEST_F(SyncLoop, StoredIdStaysTheRegisteredOne) {
  *f->core->stored.lock() = Stored{"c1", "tok", false, true};
  // The id in the server's answer goes into the visible state only. The stored id stays the one
  // that came with the token at registration.
  server.me_id = "other";
  ASSERT_TRUE(run_task(sync_once(*f->core)).ok());
  EXPECT_EQ(snapshot(*f->core).computer_id, std::optional<std::string>("other"));
  EXPECT_EQ(f->core->stored.lock()->computer_id, std::optional<std::string>("c1"));
}

TEST_F(SyncLoop, WakeUpStartsTheNextCycleAtOnce) {
  *f->core->stored.lock() = Stored{"c1", "tok", false, true};
  test::Background loop(sync_loop(f->core, SyncTimings{1h, 480s}), {&f->core->sync_now});
  ASSERT_TRUE(test::eventually([&] { return snapshot(*f->core).loaded; }));
  // The first cycle is over once `loaded` is set, and the next is an hour away, so any further
  // request within the wait must come from the raise.
  const auto before = f->http->count();
  f->core->sync_now.raise();
  EXPECT_TRUE(test::eventually([&] { return f->http->count() > before; }));
}

TEST(PairingLink, CodeGoesInUnchanged) {
  // Space, slash, question mark and hash are kept as they are, not percent-encoded.
  EXPECT_EQ(pairing_link("AB 12/?#"), "quillmere://pair/AB 12/?#");
  EXPECT_EQ(make_pairing_info("K", "e"), (PairingInfo{"K", "quillmere://pair/K", "e"}));
}

}  // namespace
}  // namespace qmr
