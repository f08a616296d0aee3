// The three requests of a first sync cycle (register, record, pairing code)
// against the development server over TLS: one shared client (connections
// reused), a fresh client per request, and curl doing the same requests.
// Usage: bench_net_sync_cycle [cycles]
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "devserver/devserver.hpp"
#include "fakes/net_test_ca.hpp"
#include "platform/net/http_client.hpp"

namespace {

using namespace qmr;
using Clock = std::chrono::steady_clock;

const char kRegister[] = R"({"name":"Mac","platform":"macos","kind":"laptop","osVersion":"macOS 15"})";

rt::Task<bool> cycle(std::shared_ptr<net::HttpClient> one, bool fresh, std::string base) {
  auto client = [&] { return fresh ? net::make_http_client() : one; };
  net::HttpRequest reg{"POST", base + "/v1/computers", {{"content-type", "application/json", false}}, kRegister};
  auto r = co_await client()->send(std::move(reg));
  if (!r.ok() || r.value().status != 201) co_return false;
  auto at = r.value().body.find("\"token\":\"");
  auto token = r.value().body.substr(at + 9, 64);
  net::HttpRequest me{"GET", base + "/v1/computers/me", {{"authorization", "Bearer " + token, true}}, std::nullopt};
  auto m = co_await client()->send(std::move(me));
  net::HttpRequest code{"POST", base + "/v1/computers/me/pairing-code", {{"authorization", "Bearer " + token, true}},
                        std::nullopt};
  auto c = co_await client()->send(std::move(code));
  co_return m.ok() && c.ok() && m.value().status == 200 && c.value().status == 200;
}

rt::Task<void> deliver(std::promise<bool>* p, rt::Task<bool> t) { p->set_value(co_await std::move(t)); }

bool run_cycle(std::shared_ptr<net::HttpClient> one, bool fresh, const std::string& base) {
  std::promise<bool> p;
  auto f = p.get_future();
  boost::asio::co_spawn(rt::executor(), deliver(&p, cycle(std::move(one), fresh, base)), [](std::exception_ptr) {});
  return f.get();
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
  auto dir = std::filesystem::temp_directory_path() / ("qmr-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  qmr::test::TestCa ca(dir);
  ca.trust_only_this();
  auto leaf = ca.issue("server", "IP:127.0.0.1");
  devserver::Options o;
  o.cert_file = leaf.cert_file;
  o.key_file = leaf.key_file;
  devserver::DevServer server(o);
  if (!server.start().ok()) return 1;
  auto base = server.base_url();

  auto shared = net::make_http_client();
  auto time_it = [&](const char* name, auto body) {
    body();  // warm-up
    auto start = Clock::now();
    for (int i = 0; i < cycles; ++i)
      if (!body()) {
        std::fprintf(stderr, "%s: a cycle failed\n", name);
        std::exit(1);
      }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / cycles;
    std::printf("%-28s %8.3f ms per cycle\n", name, ms);
    return ms;
  };

  double reuse = time_it("shared client (reuse)", [&] { return run_cycle(shared, false, base); });
  double fresh = time_it("fresh client per request", [&] { return run_cycle(shared, true, base); });
  // curl: one process for the three requests (it reuses its connection), as
  // a script would do it; the token is one registered beforehand.
  std::string token = server.model().registered_tokens().at(0);
  std::string curl = "curl -sf -o /dev/null --cacert '" + ca.ca_file() + "' -H 'content-type: application/json' -d '" +
                     kRegister + "' " + base + "/v1/computers --next -sf -o /dev/null --cacert '" + ca.ca_file() +
                     "' -H 'authorization: Bearer " + token + "' " + base +
                     "/v1/computers/me --next -sf -o /dev/null --cacert '" + ca.ca_file() +
                     "' -X POST -H 'authorization: Bearer " + token + "' " + base + "/v1/computers/me/pairing-code";
  double curl_ms = time_it("curl, one process", [&] { return std::system(curl.c_str()) == 0; });
  std::printf("fresh / reuse = %.2f, curl / reuse = %.2f\n", fresh / reuse, curl_ms / reuse);
  server.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
