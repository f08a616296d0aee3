// The three requests of a first sync cycle (register, record, pairing code)
// against the development server over TLS, by our HTTP client and by curl,
// each both ways a client can go about it:
//   kept-alive  our one shared client (connections reused), against one curl
//               process doing every cycle with --next on one connection;
//   fresh       our client built anew for each request, against one curl
//               process that closes the connection after each response
//               ("Connection: close"): a TCP and TLS handshake per request,
//               no process start (ours also builds its TLS settings anew each
//               time: the client keeps its connections, so a new connection
//               means a new client);
// and, for reference, a curl process per cycle (a script calling curl).
// Each case runs once per round, the cases one after the other, so a loaded
// machine spreads over all of them; the figures are min / median / max of
// the rounds, in ms per cycle.
// Usage: bench_net_sync_cycle [cycles per round] [rounds]
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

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

// A curl configuration doing `cycles` cycles of the three requests (the
// registration's answer is not read: the other two use a token registered
// beforehand), each request after `--next`.
std::string curl_config(int cycles, const std::string& base, const std::string& ca, const std::string& token,
                        bool close_each) {
  std::string out;
  auto request = [&](const std::string& method, const std::string& path, const std::string& body, bool auth) {
    if (!out.empty()) out += "next\n";
    out += "silent\nfail\noutput = \"/dev/null\"\ncacert = \"" + ca + "\"\n";
    out += "request = \"" + method + "\"\nurl = \"" + base + path + "\"\n";
    if (close_each) out += "header = \"Connection: close\"\n";
    if (auth) out += "header = \"authorization: Bearer " + token + "\"\n";
    if (!body.empty()) {
      out += "header = \"content-type: application/json\"\n";
      std::string quoted;
      for (char ch : body) {
        if (ch == '"' || ch == '\\') quoted += '\\';
        quoted += ch;
      }
      out += "data = \"" + quoted + "\"\n";
    }
  };
  for (int i = 0; i < cycles; ++i) {
    request("POST", "/v1/computers", kRegister, false);
    request("GET", "/v1/computers/me", "", true);
    request("POST", "/v1/computers/me/pairing-code", "", true);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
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
  if (!run_cycle(shared, false, base)) return 1;  // warm-up; registers the token curl uses
  const std::string token = server.model().registered_tokens().at(0);
  const auto keep_config = dir / "keep-alive.curl";
  const auto close_config = dir / "close.curl";
  std::ofstream(keep_config) << curl_config(cycles, base, ca.ca_file(), token, false);
  std::ofstream(close_config) << curl_config(cycles, base, ca.ca_file(), token, true);
  const std::string one_cycle = (dir / "one-cycle.curl").string();
  std::ofstream(one_cycle) << curl_config(1, base, ca.ca_file(), token, false);

  struct Case {
    const char* name;
    std::function<bool()> run;  // all the cycles of one round
  };
  auto ours = [&](bool fresh) {
    return [&, fresh] {
      for (int i = 0; i < cycles; ++i)
        if (!run_cycle(shared, fresh, base)) return false;
      return true;
    };
  };
  auto curl = [](const std::filesystem::path& config) {
    return [cmd = "curl -K '" + config.string() + "'"] { return std::system(cmd.c_str()) == 0; };
  };
  const std::vector<Case> cases = {
      {"ours, kept-alive (shared client)", ours(false)},
      {"curl, kept-alive (one process)", curl(keep_config)},
      {"ours, fresh client each request", ours(true)},
      {"curl, fresh connection each", curl(close_config)},
      {"curl, a process per cycle",
       [&] {
         const std::string cmd = "curl -K '" + one_cycle + "'";
         for (int i = 0; i < cycles; ++i)
           if (std::system(cmd.c_str()) != 0) return false;
         return true;
       }},
  };

  std::map<std::string, std::vector<double>> ms;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& c : cases) {
      const auto start = Clock::now();
      if (!c.run()) {
        std::fprintf(stderr, "%s: a request failed\n", c.name);
        return 1;
      }
      ms[c.name].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / cycles);
    }
  }
  std::printf("%d cycles of 3 requests per round, %d rounds; ms per cycle, min / median / max\n", cycles, rounds);
  for (const auto& c : cases) {
    auto v = ms[c.name];
    std::printf("%-34s %8.3f %8.3f %8.3f\n", c.name, *std::min_element(v.begin(), v.end()), median(v),
                *std::max_element(v.begin(), v.end()));
  }
  auto ratio = [&](const char* a, const char* b) { return median(ms[a]) / median(ms[b]); };
  std::printf("kept-alive: ours / curl = %.2f; fresh: ours / curl = %.2f; process per cycle / curl kept-alive = %.2f\n",
              ratio("ours, kept-alive (shared client)", "curl, kept-alive (one process)"),
              ratio("ours, fresh client each request", "curl, fresh connection each"),
              ratio("curl, a process per cycle", "curl, kept-alive (one process)"));
  server.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
