// The four calls as the server sees them, the response rule, the token
// refusal and the phone removal.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/calls.hpp"
#include "api/phone_removal.hpp"
#include "api/token_refusal.hpp"
#include "fakes/net_fakes.hpp"

namespace qmr::api {
namespace {

using test::http_answer;
using test::LinkFixture;
using test::run_task;

// Checks how HTTP answers become results and what those results do to the agent's shared state.
// The first tests hand ready-made answers straight to the reading functions and compare the error
// texts. The later ones build a LinkFixture, queue answers on its fake HTTP client, run a call to
// its end with run_task, then look at the recorded requests, the stored credentials, the AppState
// snapshot, the emission count and the sync_now permit. Answers have to be queued before the call
// runs: with none queued, the call ends as unreachable.
const std::string kMe =
    R"({"computer":{"id":"c1","name":"n","platform":"macos","kind":"laptop","state":"unlocked","onMains":true},"phones":[],"otherComputers":[]})";

// Copies the whole stream buffer, so blanks and line breaks are kept. A file that cannot be opened
// gives an empty string, not an error.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names are compared byte for byte, so the lower-case names used below match only headers written
// that way. Gives the first match or nullptr; the pointer reaches into r.headers, so the request
// has to outlive it.
const net::HttpHeader* header(const net::HttpRequest& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return &h;
  return nullptr;
}

// Success and failure share one string, so a single loop can compare both kinds.
struct AnswerCase {
  net::HttpResponse answer;
  std::string expected;  // "ok" or the ApiError text
};

// A 200 whose body could not be read. The body stays empty, so a reader that ignored body_error
// would report an EOF at column 0 instead of this text.
net::HttpResponse body_failure() {
  auto r = http_answer(200);
  r.body_error = "error decoding response body for url (https://api.quillmere.test/v1/computers/me)";
  return r;
}

// The status decides first: 401 and 500 give their own errors even with a valid record in the
// body. For 200 and 201 the body is decoded, and blanks around the record are allowed. A 204 is
// read as the value null, four characters long, hence column 4, while an empty 200 fails at column
// 0. kMe has 136 characters, so the x after it is reported at column 137.
TEST(ResponseRule, RecordCalls) {
  const AnswerCase cases[] = {
      {http_answer(200, kMe), "ok"},
      {http_answer(201, " " + kMe + "\n"), "ok"},
      {http_answer(401, kMe), "jeton refusé"},
      {http_answer(404), "réponse HTTP 404"},
      {http_answer(500, kMe), "réponse HTTP 500"},
      {http_answer(302), "réponse HTTP 302"},
      {http_answer(204), "serveur injoignable (invalid type: null, expected struct ComputerMe at line 1 column 4)"},
      {http_answer(200), "serveur injoignable (EOF while parsing a value at line 1 column 0)"},
      {http_answer(200, kMe + "x"), "serveur injoignable (trailing characters at line 1 column 137)"},
      {body_failure(),
       "serveur injoignable (error decoding response body for url (https://api.quillmere.test/v1/computers/me))"},
  };
  for (const auto& c : cases) {
    auto r = read_record_answer<ComputerMe>(c.answer, &decode_computer_me);
    EXPECT_EQ(r.ok() ? "ok" : api_error_text(r.error()), c.expected) << c.answer.status << " " << c.answer.body;
  }
  // Compares the error value itself, since the table above sees only its text.
  EXPECT_EQ(read_record_answer<ComputerMe>(http_answer(401), &decode_computer_me).error(), ApiError::token_refused());
}

// A removal has no record to decode, so it matters only that the body is one JSON value, blanks
// around it allowed. A 204 passes without a body, but an empty 200 does not. The status still goes
// first: a 404 with a valid {} stays a 404. Unlike the record calls, the failure text carries no
// position.
TEST(ResponseRule, RemovalAcceptsAnyJsonValue) {
  const AnswerCase cases[] = {
      {http_answer(204), "ok"},
      {http_answer(200, "null"), "ok"},
      {http_answer(200, " {} "), "ok"},
      {http_answer(200, "[1,\"a\",{\"b\":null}]"), "ok"},
      {http_answer(200), "serveur injoignable (error decoding response body)"},
      {http_answer(200, "{} x"), "serveur injoignable (error decoding response body)"},
      {http_answer(200, "<html>"), "serveur injoignable (error decoding response body)"},
      {http_answer(401), "jeton refusé"},
      {http_answer(404, "{}"), "réponse HTTP 404"},
  };
  for (const auto& c : cases) {
    auto r = read_removal_answer(c.answer);
    EXPECT_EQ(r.ok() ? "ok" : api_error_text(r.error()), c.expected) << c.answer.status << " " << c.answer.body;
  }
}

TEST(ApiErrorText, Texts) {
  EXPECT_EQ(api_error_text(ApiError::token_refused()), "jeton refusé");
  EXPECT_EQ(api_error_text(ApiError::http_status(503)), "réponse HTTP 503");
  EXPECT_EQ(api_error_text(ApiError::unreachable("boom")), "serveur injoignable (boom)");
  // The line starts with text because fmt_api_error appends to the string it is given and must
  // keep what is already there.
  std::string line = "[api] synchronisation impossible : ";
  fmt_api_error(line, ApiError::http_status(404));
  EXPECT_EQ(line, "[api] synchronisation impossible : réponse HTTP 404");
}

TEST(ApiCalls, AreFormedAgainstTheBasesHostOnly) {
  LinkFixture f({}, {}, "https://api.quillmere.test:8443/api/?x=1#frag");
  // The three answers have to be queued in the order of the calls below, because each call decodes
  // a different record.
  f.http->queue(http_answer(200, R"({"id":"c1","token":"t"})"));
  f.http->queue(http_answer(200, kMe));
  f.http->queue(http_answer(200, R"({"code":"K","expiresAt":"e"})"));
  EXPECT_TRUE(run_task(register_computer(*f.core, {"Mac", "macos", "laptop", std::string("macOS 15")})).ok());
  EXPECT_TRUE(run_task(fetch_computer_me(*f.core, "tok")).ok());
  EXPECT_TRUE(run_task(fetch_pairing_code(*f.core, "tok")).ok());

  auto reqs = f.http->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "https://api.quillmere.test:8443/v1/computers");
  EXPECT_EQ(reqs[0].body, std::optional<std::string>(
                              R"({"name":"Mac","platform":"macos","kind":"laptop","osVersion":"macOS 15"})"));
  ASSERT_NE(header(reqs[0], "content-type"), nullptr);
  EXPECT_EQ(header(reqs[0], "content-type")->value, "application/json");
  // Registration is the call that obtains the token, so it has none to send.
  EXPECT_EQ(header(reqs[0], "authorization"), nullptr);

  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].url, "https://api.quillmere.test:8443/v1/computers/me");
  // ASSERT ends the test here if the header is missing; the next lines would dereference a null
  // pointer.
  ASSERT_NE(header(reqs[1], "authorization"), nullptr);
  EXPECT_EQ(header(reqs[1], "authorization")->value, "Bearer tok");
  EXPECT_TRUE(header(reqs[1], "authorization")->sensitive);
  EXPECT_FALSE(reqs[1].body);

  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].url, "https://api.quillmere.test:8443/v1/computers/me/pairing-code");
  // This POST has no payload: the body is absent rather than empty, and no content-type is sent
  // either.
  EXPECT_FALSE(reqs[2].body);
  EXPECT_EQ(header(reqs[2], "content-type"), nullptr);
  EXPECT_EQ(header(reqs[2], "authorization")->value, "Bearer tok");
}

// No answer is queued, so the fake client reports a transport failure. Its text, URL included, has
// to come out unchanged inside the brackets.
TEST(ApiCalls, TransportFailureIsUnreachableWithTheClientsText) {
  LinkFixture f;
  auto r = run_task(fetch_computer_me(*f.core, "tok"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(api_error_text(r.error()),
            "serveur injoignable (error sending request for url (https://api.quillmere.test/v1/computers/me))");
}

// A registered agent with two phones sharing an id and a third one.
struct PhoneRemoval : testing::Test {
  // Besides the phones, this fills fields a removal must leave alone, so an unwanted change shows.
  // The two p1 entries differ in name, A and C: removal has to match by id and go on after the
  // first hit.
  static AppState with_phones() {
    AppState s;
    s.computer_id = "c1";
    s.phones = {{"p1", "A", "ios", "off", "t"}, {"p2", "B", "ios", "auto", "t"}, {"p1", "C", "ios", "off", "t"}};
    s.pairing = PairingInfo{"K", "quillmere://pair/K", "e"};
    s.other_computers = {ComputerView{"c2", "B", "linux", "desktop", {}, "locked", {}, true, {}}};
    s.loaded = true;
    s.api_error = "réponse HTTP 500";
    return s;
  }
  // The two flags after the token differ from each other, so a reset or a swap of them shows when
  // a whole Stored is compared.
  LinkFixture f{Stored{"c1", "tok", true, false}, with_phones()};
  test::LogCapture log;
};

// Phones in the state are not enough: without a stored token the call returns its error before any
// request, emits nothing and leaves no permit.
TEST_F(PhoneRemoval, WithoutTokenNothingHappens) {
  LinkFixture bare{Stored{}, with_phones()};
  auto r = run_task(remove_phone(bare.core, "p1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ordinateur non enregistré");
  EXPECT_EQ(bare.http->count(), 0u);
  EXPECT_EQ(bare.app->count(), 0u);
  EXPECT_FALSE(bare.core->sync_now.has_permit());
}

TEST_F(PhoneRemoval, SuccessRemovesEveryMatchingPhone) {
  for (auto answer : {http_answer(204), http_answer(200, "null"), http_answer(200, "{}")}) {
    // A fresh fixture for each answer, because a successful removal changes the phones, the
    // emission count and the permit that the next round checks from the start.
    LinkFixture g{Stored{"c1", "tok", false, true}, with_phones()};
    g.http->queue(answer);
    auto r = run_task(remove_phone(g.core, "p1"));
    ASSERT_TRUE(r.ok()) << r.error();
    AppState s = snapshot(*g.core);
    ASSERT_EQ(s.phones.size(), 1u);
    EXPECT_EQ(s.phones[0].id, "p2");
    EXPECT_EQ(g.app->count(), 1u);
    EXPECT_TRUE(g.core->sync_now.has_permit());
    EXPECT_EQ(s.api_error, std::optional<std::string>("réponse HTTP 500"));  // untouched
    // Kept as a named copy, because header() returns a pointer into it.
    auto req = g.http->requests().at(0);
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.url, "https://api.quillmere.test/v1/computers/me/phones/p1");
    EXPECT_EQ(header(req, "authorization")->value, "Bearer tok");
  }
}

// The server's success is enough: no phone has the id zz, so the three phones stay, yet the call
// emits once and leaves a permit as after a real removal.
TEST_F(PhoneRemoval, UnknownIdStillEmitsAndWakes) {
  f.http->queue(http_answer(204));
  ASSERT_TRUE(run_task(remove_phone(f.core, "zz")).ok());
  EXPECT_EQ(snapshot(*f.core).phones.size(), 3u);
  EXPECT_EQ(f.app->count(), 1u);
  EXPECT_TRUE(f.core->sync_now.has_permit());
}

// Left as they are, the slash would start a new path segment, the question mark a query and the
// hash a fragment, so the request would name another resource.
TEST_F(PhoneRemoval, IdIsOneEncodedSegment) {
  f.http->queue(http_answer(204));
  ASSERT_TRUE(run_task(remove_phone(f.core, "a/b?c#d")).ok());
  EXPECT_EQ(f.http->requests().at(0).url, "https://api.quillmere.test/v1/computers/me/phones/a%2Fb%3Fc%23d");
}

// One fixture serves the whole table, because a failure must change nothing; the checks after the
// loop catch a change made by any case. A 401 is not in the table, since it does change state.
TEST_F(PhoneRemoval, FailuresKeepThePhone) {
  const std::pair<Result<net::HttpResponse>, std::string> cases[] = {
      {http_answer(404), "réponse HTTP 404"},
      {http_answer(500), "réponse HTTP 500"},
      {http_answer(200), "serveur injoignable (error decoding response body)"},
      {http_answer(200, "{} {}"), "serveur injoignable (error decoding response body)"},
      {fail("error sending request for url (https://api.quillmere.test/v1/computers/me/phones/p1)"),
       "serveur injoignable (error sending request for url (https://api.quillmere.test/v1/computers/me/phones/p1))"},
  };
  for (const auto& [answer, text] : cases) {
    f.http->queue(answer);
    auto r = run_task(remove_phone(f.core, "p1"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_EQ(snapshot(*f.core).phones.size(), 3u);
  EXPECT_EQ(f.app->count(), 0u);
  EXPECT_FALSE(f.core->sync_now.has_permit());
  EXPECT_EQ(*f.core->stored.lock(), (Stored{"c1", "tok", true, false}));
  EXPECT_TRUE(log.lines().empty());
}

// The pairing time is set first so that its reset can be seen. A 401 clears the computer id and
// the token, in memory and in the file, and keeps the two flags.
TEST_F(PhoneRemoval, RefusedTokenForgetsTheCredentials) {
  *f.core->pairing_fetched_at.lock() = f.clock->now();
  f.http->queue(http_answer(401));
  auto r = run_task(remove_phone(f.core, "p1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "jeton refusé");

  EXPECT_EQ(log.lines(), std::vector<std::string>{"[api] jeton refusé, nouvel enregistrement"});
  EXPECT_EQ(*f.core->stored.lock(), (Stored{std::nullopt, std::nullopt, true, false}));
  const std::string file = file_text(f.core->store_path);
  // The quotes are part of the search: a plain tok would also match inside a key such as "token".
  EXPECT_EQ(file.find("\"tok\""), std::string::npos) << file;
  EXPECT_EQ(file.find("\"c1\""), std::string::npos) << file;
  EXPECT_FALSE(f.core->pairing_fetched_at.lock()->has_value());

  AppState s = snapshot(*f.core);
  EXPECT_FALSE(s.computer_id);
  EXPECT_FALSE(s.pairing);
  EXPECT_TRUE(s.phones.empty());
  EXPECT_TRUE(s.other_computers.empty());
  // loaded and api_error survive, while the fields tied to the registration are emptied.
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.api_error, std::optional<std::string>("réponse HTTP 500"));
  EXPECT_EQ(f.app->count(), 1u);
  EXPECT_TRUE(f.core->sync_now.has_permit());
}

// The second argument is the token the refused call carried. The first run matches the stored
// "tok" and clears it; the second finds no stored token to match and returns without emitting or
// logging.
TEST_F(PhoneRemoval, TokenRefusalTwiceLeavesTheSameResult) {
  on_token_refused(*f.core, std::string("tok"));
  AppState first = snapshot(*f.core);
  on_token_refused(*f.core, std::string("tok"));
  EXPECT_EQ(snapshot(*f.core), first);
  EXPECT_EQ(*f.core->stored.lock(), (Stored{std::nullopt, std::nullopt, true, false}));
  EXPECT_EQ(f.app->count(), 1u);  // the second run found the token already gone
  EXPECT_EQ(log.lines().size(), 1u);
}

// The refusal of an old token arrives after a new registration stored its
// own: the new credentials stay, and nothing else moves.
TEST_F(PhoneRemoval, LateRefusalOfAnOldTokenKeepsTheNewOne) {
  // Stands in for a registration that finishes while the DELETE is under way: the new credentials
  // are stored before the 401 comes back. The guard is released when the handler returns, so the
  // refusal can then lock the same data.
  f.http->set_handler([core = f.core.get()](const net::HttpRequest&) -> Result<net::HttpResponse> {
    auto stored = core->stored.lock();
    stored->computer_id = "c2";
    stored->token = "new";
    return http_answer(401);
  });
  // The handler changes the stored credentials but not the AppState, so the snapshot after the
  // call has to equal this one, computer id c1 included.
  AppState before = snapshot(*f.core);
  auto r = run_task(remove_phone(f.core, "p1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "jeton refusé");
  EXPECT_EQ(*f.core->stored.lock(), (Stored{"c2", "new", true, false}));
  EXPECT_EQ(snapshot(*f.core), before);
  EXPECT_EQ(f.app->count(), 0u);
  EXPECT_FALSE(f.core->sync_now.has_permit());
  EXPECT_TRUE(log.lines().empty());

  // A refusal of the call that carried no token (the registration) is stale
  // as well once a token is stored.
  on_token_refused(*f.core, std::nullopt);
  EXPECT_EQ(f.core->stored.lock()->token, std::optional<std::string>("new"));
}

}  // namespace
}  // namespace qmr::api
