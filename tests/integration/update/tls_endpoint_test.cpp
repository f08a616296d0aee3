// The whole update path over real TLS: the project's HTTP client fetches the
// release description and the artifact from the development server, over
// HTTPS with a certificate from a test CA.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devserver/devserver.hpp"
#include "fakes/net_test_ca.hpp"
#include "fakes/update_fakes.hpp"
#include "platform/net/http_client.hpp"

namespace qmr::update {
namespace {

namespace fs = std::filesystem;
using test::run_task;

std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class TlsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    ca.emplace(w.dir.path() / "ca");
    auto leaf = ca->issue("server", "IP:127.0.0.1");
    ca->trust_only_this();
    devserver::Options o;
    o.cert_file = leaf.cert_file;
    o.key_file = leaf.key_file;
    server.emplace(o);
    auto started = server->start();
    ASSERT_TRUE(started.ok()) << started.error();
    base = server->base_url();
    server->model().publish("/files/quillmere-agent", artifact);
  }

  void describe(const std::string& version, const std::string& artifact_url, const std::string& signature) {
    server->model().publish("/desktop/" + build_target() + "/latest.json",
                            R"({"version": ")" + version + R"(", "notes": "", "platforms": {")" + build_target() +
                                R"(": {"url": ")" + artifact_url + R"(", "signature": ")" +
                                test::base64(signature) + "\"}}}",
                            "application/json");
  }

  UpdaterConfig config_for(const std::string& endpoint_base) {
    auto c = w.config("0.1.0");
    c.settings_json = R"({"endpoints": [")" + endpoint_base + R"(/desktop/{{target}}/latest.json"], "pubkey": ")" +
                      w.signer.pubkey_base64() + "\"}";
    c.http = net::make_http_client(std::chrono::seconds(15));
    return c;
  }

  test::UpdateWorld w;
  std::optional<test::TestCa> ca;
  std::optional<devserver::DevServer> server;
  std::string base;
  std::string artifact = std::string("\x7f" "ELF new agent\0\x01", 16);
};

TEST_F(TlsEndpoint, InstallsAReleaseServedOverHttps) {
  describe("0.1.1", base + "/files/quillmere-agent", w.signer.sign(artifact));
  auto updater = Updater::build(config_for(base));
  ASSERT_TRUE(updater.ok()) << updater.error();
  // One task for both steps, as in the agent: the connection kept alive
  // after the description carries the download.
  auto cycle = [](const Updater& u) -> rt::Task<Result<void>> {
    auto offered = co_await u.check();
    if (!offered.ok()) co_return fail("check: " + offered.error());
    if (!offered.value()) co_return fail("no update offered");
    co_return co_await u.download_and_install(*offered.value());
  };
  auto done = run_task(cycle(updater.value()));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(w.installed(), artifact);
  EXPECT_EQ(server->model().requests(),
            (std::vector<std::string>{"GET /desktop/" + build_target() + "/latest.json 200",
                                      "GET /files/quillmere-agent 200"}));
}

// A slow link: the artifact arrives in more time than the client's total
// deadline, which downloads do not have; a download whose bytes stop for the
// stall timeout fails, and so does an artifact over the size cap.
TEST_F(TlsEndpoint, DownloadsHaveAStallTimeoutAndASizeCapInsteadOfADeadline) {
  std::string big(40'000'000, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  const auto deadline = std::chrono::milliseconds(1000);
  struct Case {
    const char* name;
    std::uint64_t rate;       // bytes per second
    std::uint64_t max_bytes;
    std::chrono::milliseconds stall;  // also bounds the connect, handshake and head
    const char* error_part;           // nullptr: installed
  };
  const Case cases[] = {
      {"slower than the deadline", 20'000'000, 512ull << 20, std::chrono::seconds(10), nullptr},  // about 2 s
      {"stalled", 1, 512ull << 20, std::chrono::milliseconds(500), ": nothing received for 500 ms"},
      {"too large", 0, 1 << 20, std::chrono::seconds(10), ": larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    server->model().publish("/files/big", big, "application/octet-stream", c.rate);
    describe("0.1.1", base + "/files/big", w.signer.sign(big));
    auto config = config_for(base);
    config.http = net::make_http_client(deadline);
    config.download = net::DownloadLimits{c.stall, c.max_bytes};
    auto updater = Updater::build(config);
    ASSERT_TRUE(updater.ok()) << updater.error();
    // One task, as in the agent (kept-alive connections stay with their
    // io_context); the download alone is timed.
    std::chrono::steady_clock::duration took{};
    auto cycle = [](const Updater& u, std::chrono::steady_clock::duration* took) -> rt::Task<Result<void>> {
      auto offered = co_await u.check();
      if (!offered.ok()) co_return fail("check: " + offered.error());
      if (!offered.value()) co_return fail("no update offered");
      const auto start = std::chrono::steady_clock::now();
      auto done = co_await u.download_and_install(*offered.value());
      *took = std::chrono::steady_clock::now() - start;
      co_return done;
    };
    const auto installed_before = w.installed().size();
    auto done = run_task(cycle(updater.value(), &took));
    if (!c.error_part) {
      ASSERT_TRUE(done.ok()) << c.name << ": " << done.error();
      EXPECT_GT(took, deadline) << c.name;
      EXPECT_TRUE(w.installed() == big) << c.name;
    } else {
      ASSERT_FALSE(done.ok()) << c.name;
      EXPECT_EQ(done.error().rfind("téléchargement impossible : error decoding response body for url (" + base +
                                       "/files/big)" + c.error_part,
                                   0),
                0u)
          << c.name << ": " << done.error();
      EXPECT_EQ(w.installed().size(), installed_before) << c.name;  // what the first case installed
    }
  }
}

TEST_F(TlsEndpoint, UnreachableEndpointIsTheCyclesError) {
  const std::string base = "https://127.0.0.1:" + std::to_string(free_port());
  auto updater = Updater::build(config_for(base));
  ASSERT_TRUE(updater.ok());
  auto offered = run_task(updater.value().check());
  ASSERT_FALSE(offered.ok());
  EXPECT_EQ(offered.error().rfind("description de version injoignable : ", 0), 0u) << offered.error();
}

}  // namespace
}  // namespace qmr::update
