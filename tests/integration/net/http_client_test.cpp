/*
 * Sends real requests through the HTTP client to a development server in the same process, over
 * TLS for most tests and plain HTTP for the rest. A test scripts the server's replies, sends
 * through one shared helper, then checks the result against what the server saw: its request log
 * and its count of accepted connections. An answer of any tested status is a success with that
 * status; a failure to get an answer is an error whose exact text is checked. A body that breaks
 * off lies between the two, a success that carries a body error.
 */
#include "platform/net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "fakes/net_run.hpp"
#include "net_fixture.hpp"

namespace qmr::test {
namespace {

using net::HttpRequest;
using net::HttpResponse;

std::optional<Result<HttpResponse>> send(net::HttpClient& client, HttpRequest r) {
  // The lambda captures nothing and takes what it needs as parameters. Parameters are copied into
  // the coroutine's frame, while captures would stay in the lambda object and could be gone when
  // the coroutine resumes.
  return run_task([](net::HttpClient* c, HttpRequest req) -> rt::Task<std::optional<Result<HttpResponse>>> {
    co_return co_await c->send(std::move(req));
  }(&client, std::move(r)));
}

HttpRequest get(std::string url) { return HttpRequest{"GET", std::move(url), {}, std::nullopt}; }

// Compares names exactly and takes the first match, so it finds a header only by its lower-case
// name. A missing header and an empty one both give an empty string.
std::string header(const HttpResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return {};
}

class HttpClientTls : public TlsServerTest {
 protected:
  // Built from the current server at each call, so it stays right after a test has replaced the
  // server.
  std::string url(const std::string& path) const { return server->base_url() + path; }
  // Registers a computer and gives its bearer token.
  std::string register_computer(net::HttpClient& client) {
    auto r = send(client, HttpRequest{"POST", url("/v1/computers"), {{"content-type", "application/json", false}},
                                      R"({"name":"Mac","platform":"macos","kind":"laptop","osVersion":"15"})"});
    EXPECT_TRUE(r->ok());
    // at() throws when the answer has no token, which ends the test there instead of sending an
    // empty bearer token later.
    return nlohmann::json::parse(r->value().body).at("token");
  }
};

TEST_F(HttpClientTls, PostsAndReadsTheAnswerOverVerifiedTls) {
  auto client = net::make_http_client();
  auto r = send(*client, HttpRequest{"POST", url("/v1/computers"), {{"content-type", "application/json", false}},
                                     R"({"name":"Mac","platform":"macos","kind":"laptop","osVersion":null})"});
  ASSERT_TRUE(r->ok()) << r->error();
  EXPECT_EQ(r->value().status, 201);
  EXPECT_EQ(header(r->value(), "content-type"), "application/json");  // names lower-cased
  EXPECT_FALSE(r->value().body_error.has_value());
  auto body = nlohmann::json::parse(r->value().body);
  EXPECT_TRUE(body.at("token").is_string());
}

TEST_F(HttpClientTls, DnsNameIsVerifiedThroughSni) {
  auto client = net::make_http_client();
  auto r = send(*client, get("https://localhost:" + std::to_string(server->port()) + "/dev/state"));
  ASSERT_TRUE(r->ok()) << r->error();
  EXPECT_EQ(r->value().status, 200);
}

TEST_F(HttpClientTls, ReusesOneConnectionAcrossCallsAndTasks) {
  auto client = net::make_http_client();
  auto token = register_computer(*client);
  net::HttpHeader auth{"authorization", "Bearer " + token, true};
  for (int i = 0; i < 3; ++i) {
    auto r = send(*client, HttpRequest{"GET", url("/v1/computers/me"), {auth}, std::nullopt});
    ASSERT_TRUE(r->ok()) << r->error();
    EXPECT_EQ(r->value().status, 200);
  }
  // The registration and the three reads make four requests, all on one connection.
  EXPECT_EQ(server->connections_accepted(), 1u);

  // Several tasks at once: each gets its own answer, and connections are
  // only added for requests that overlap.
  std::vector<std::future<std::optional<Result<HttpResponse>>>> calls;
  // Each call runs on a thread of its own and borrows client and auth, which stay alive because
  // every future is collected below.
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return send(*client, HttpRequest{"GET", url("/v1/computers/me"), {auth}, std::nullopt});
    }));
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r->ok()) << r->error();
    EXPECT_EQ(r->value().status, 200);
  }
  // An upper bound, since the overlap depends on timing: the connection already open plus at most
  // one for each of the six calls.
  EXPECT_LE(server->connections_accepted(), 7u);
}

TEST_F(HttpClientTls, ServerRestartBetweenCallsIsTransparent) {
  auto client = net::make_http_client();
  ASSERT_TRUE(send(*client, get(url("/dev/state")))->ok());
  auto port = server->port();
  server->stop();
  // The same port keeps the URL unchanged, so the client will reach for the connection it has
  // pooled for that address.
  server = start_server(leaf, port);  // the pooled connection is now dead
  auto r = send(*client, get(url("/dev/state")));
  ASSERT_TRUE(r->ok()) << r->error();
  EXPECT_EQ(r->value().status, 200);
}

// The server reads the request on a kept-alive connection, then resets it
// without an answer: it may have acted on the request, so only an idempotent
// one goes out again on a fresh connection.
TEST_F(HttpClientTls, ARequestTheServerMayHaveReadIsSentAgainOnlyWhenIdempotent) {
  auto client = net::make_http_client();
  struct Case {
    std::string method;
    bool sent_again;
  };
  for (const auto& c : {Case{"POST", false}, Case{"GET", true}, Case{"PUT", true}, Case{"DELETE", true}}) {
    // Needed in every round, as the round before may have ended with its connection reset.
    ASSERT_TRUE(send(*client, get(url("/dev/state")))->ok());  // a connection to reuse
    // The script serves one request. A request that is sent again therefore finds no script and
    // gets the server's ordinary 404.
    server->model().script(c.method, "/reset", devserver::Reply{200, "{}", false, false, true});
    std::optional<std::string> body;
    if (c.method != "GET") body = "{}";
    auto r = send(*client, HttpRequest{c.method, url("/reset"), {}, body});
    auto seen = server->model().requests();
    // Log lines look like "GET /dev/state 200", so the prefix ends in a space to match the whole
    // path. The log keeps growing over the loop, but each round counts only its own method.
    auto times = std::count_if(seen.begin(), seen.end(),
                               [&](const std::string& l) { return l.rfind(c.method + " /reset ", 0) == 0; });
    if (c.sent_again) {
      EXPECT_EQ(times, 2) << c.method;
      ASSERT_TRUE(r->ok()) << c.method << ": " << r->error();
      EXPECT_EQ(r->value().status, 404);  // the unscripted answer
    } else {
      EXPECT_EQ(times, 1) << c.method;
      ASSERT_FALSE(r->ok()) << c.method;
      EXPECT_EQ(r->error(), "error sending request for url (" + url("/reset") + ")");
    }
  }
}

TEST_F(HttpClientTls, StatusesAndEmptyBodiesComeThroughAsTheyAre) {
  auto client = net::make_http_client();
  struct Case {
    std::uint16_t status;
    std::string body;
  };
  // The client passes bodies on untouched, so text that is not JSON, or has something after it, is
  // no error here.
  for (const auto& c : {Case{204, ""}, Case{404, R"({"error":"x"})"}, Case{500, "oops"}, Case{200, ""},
                        Case{200, "{} trailing"}}) {
    server->model().script("GET", "/scripted", devserver::Reply{c.status, c.body});
    auto r = send(*client, get(url("/scripted")));
    ASSERT_TRUE(r->ok()) << r->error();
    EXPECT_EQ(r->value().status, c.status);
    EXPECT_EQ(r->value().body, c.body);
    EXPECT_FALSE(r->value().body_error.has_value());
  }
  // All five answers came over one connection, so the client found the exact end of each, the 204
  // without a body included. Bytes left unread would have spoiled the next answer.
  EXPECT_EQ(server->connections_accepted(), 1u);
}

TEST_F(HttpClientTls, StalledServerHitsTheDeadline) {
  // Room for a fresh TLS handshake on a loaded machine, for the second call.
  auto client = net::make_http_client(std::chrono::milliseconds(1000));
  // The third field makes the server hold back its answer, so the call can end only by the
  // client's limit of 1000 ms.
  server->model().script("GET", "/stall", devserver::Reply{200, "", true});
  auto r = send(*client, get(url("/stall")));
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), "error sending request for url (" + url("/stall") + ")");
  // The client is still usable afterwards.
  EXPECT_TRUE(send(*client, get(url("/dev/state")))->ok());
}

TEST_F(HttpClientTls, BodyCutShortKeepsTheStatusAndNamesTheBodyError) {
  auto client = net::make_http_client(std::chrono::milliseconds(2000));
  // The fourth field ends the body early. The status line and headers have arrived by then, so the
  // call succeeds and the trouble is reported in body_error.
  server->model().script("GET", "/cut", devserver::Reply{200, R"({"a":1})", false, true});
  auto r = send(*client, get(url("/cut")));
  ASSERT_TRUE(r->ok()) << r->error();
  EXPECT_EQ(r->value().status, 200);
  EXPECT_EQ(r->value().body_error, "error decoding response body for url (" + url("/cut") + ")");
}

TEST_F(HttpClientTls, UntrustedCertificatesAreRefused) {
  // A certificate for another name, from the trusted CA.
  auto other = ca->issue("other", "DNS:other.example");
  auto wrong_host = start_server(other);
  auto client = net::make_http_client();
  auto wrong = wrong_host->base_url() + "/dev/state";
  auto r = send(*client, get(wrong));
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), "error sending request for url (" + wrong + ")");
  // The handshake fails before the request is written, so no path or header has reached the wrong
  // server.
  EXPECT_EQ(wrong_host->model().requests().size(), 0u);

  // The right certificate, but a client that trusts another CA.
  TestCa stranger(dir.path() / "stranger");
  // Must come before the client is made. The fixture's server keeps the certificate of its own CA,
  // which the new client does not trust.
  stranger.trust_only_this();
  auto distrustful = net::make_http_client();
  auto refused = send(*distrustful, get(url("/dev/state")));
  ASSERT_FALSE(refused.value().ok());
  EXPECT_EQ(refused->error(), "error sending request for url (" + url("/dev/state") + ")");
  EXPECT_EQ(server->model().requests().size(), 0u);
}

TEST(HttpClient, PlainHttpRoundTripReusesTheConnection) {
  devserver::DevServer server;
  ASSERT_TRUE(server.start().ok());
  auto client = net::make_http_client();
  // The 401 and the 404 are ordinary answers, so they leave the connection open for the next
  // request just as the 200 does.
  for (const char* path : {"/dev/state", "/v1/computers/me", "/nowhere"}) {
    auto r = send(*client, get(server.base_url() + path));
    ASSERT_TRUE(r->ok()) << r->error();
  }
  EXPECT_EQ(server.model().requests(),
            (std::vector<std::string>{"GET /dev/state 200", "GET /v1/computers/me 401", "GET /nowhere 404"}));
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpClient, UnreachableServerAndBuilderErrors) {
  auto client = net::make_http_client(std::chrono::milliseconds(2000));
  struct Case {
    HttpRequest request;
    std::string error;
  };
  // Only the first case tries to connect; the others are turned down while the request is being
  // built. The URL appears in the text when it could be parsed but its scheme is not supported. It
  // is left out when it could not be parsed or when a header is at fault. Both oversized headers
  // have a part of 65534 characters: "Bearer " adds 7 to the 65527 of the token, and the long name
  // has that length itself.
  const std::vector<Case> cases = {
      {get("http://127.0.0.1:9/v1/computers/me"), "error sending request for url (http://127.0.0.1:9/v1/computers/me)"},
      {get("not a url"), "builder error"},
      {get("unix:/run/socket"), "builder error for url (unix:/run/socket)"},
      {get("ftp://h/file"), "builder error for url (ftp://h/file)"},
      {HttpRequest{"GET", "http://127.0.0.1:9/", {{"authorization", "Bearer a\r\nx: y", true}}, std::nullopt},
       "builder error"},
      {HttpRequest{"GET", "http://127.0.0.1:9/", {{"bad name", "v", false}}, std::nullopt}, "builder error"},
      // More than a header can carry: Beast would throw.
      {HttpRequest{"GET", "http://127.0.0.1:9/", {{"authorization", "Bearer " + std::string(65527, 't'), true}},
                   std::nullopt},
       "builder error"},
      {HttpRequest{"GET", "http://127.0.0.1:9/", {{std::string(65534, 'n'), "v", false}}, std::nullopt},
       "builder error"},
      {get("http://" + std::string(70000, 'h') + "/"), "builder error"},
  };
  for (const auto& c : cases) {
    auto r = send(*client, c.request);
    ASSERT_FALSE(r->ok()) << c.request.url;
    EXPECT_EQ(r->error(), c.error);
    // Error texts may end up in logs, so the header value must not be part of them, even when that
    // value is what was refused.
    EXPECT_EQ(r->error().find("Bearer"), std::string::npos);
  }
}

}  // namespace
}  // namespace qmr::test
