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
