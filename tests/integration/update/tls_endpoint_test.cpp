// The whole update path over real TLS: the project's HTTP client fetches the
// release description and the artifact from a loopback HTTPS server whose
// certificate comes from a test CA.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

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

bool accepts(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// `openssl s_server -WWW`: serves the files under `root` over HTTPS.
class StaticHttpsServer {
 public:
  StaticHttpsServer(const fs::path& root, const test::TestCa::Leaf& leaf) : port_(free_port()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(root.c_str()) != 0) ::_exit(127);
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(), "-cert",
               leaf.cert_file.c_str(), "-key", leaf.key_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Start-up of the helper process, not a duration under test.
    for (int i = 0; i < 250 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~StaticHttpsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

class TlsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    ca.trust_only_this();
    fs::create_directories(root / "desktop" / build_target());
    fs::create_directories(root / "files");
    std::ofstream(root / "files" / "quillmere-agent", std::ios::binary) << artifact;
  }

  void describe(const std::string& version, const std::string& artifact_url, const std::string& signature) {
    std::ofstream(root / "desktop" / build_target() / "latest.json")
        << R"({"version": ")" << version << R"(", "notes": "", "platforms": {")" << build_target()
        << R"(": {"url": ")" << artifact_url << R"(", "signature": ")" << test::base64(signature) << "\"}}}";
  }

  UpdaterConfig config_for(const std::string& base) {
    auto c = w.config("0.1.0");
    c.settings_json = R"({"endpoints": [")" + base + R"(/desktop/{{target}}/latest.json"], "pubkey": ")" +
                      w.signer.pubkey_base64() + "\"}";
    c.http = net::make_http_client(std::chrono::seconds(15));
    return c;
  }

  test::UpdateWorld w;
  fs::path root = w.dir.path() / "www";
  test::TestCa ca{w.dir.path() / "ca"};
  test::TestCa::Leaf leaf = ca.issue("server", "IP:127.0.0.1");
  std::string artifact = std::string("\x7f" "ELF new agent\0\x01", 16);
};

TEST_F(TlsEndpoint, InstallsAReleaseServedOverHttps) {
  StaticHttpsServer server(root, leaf);
  ASSERT_TRUE(accepts(server.port()));
  describe("0.1.1", server.base() + "/files/quillmere-agent", w.signer.sign(artifact));
  auto updater = Updater::build(config_for(server.base()));
  ASSERT_TRUE(updater.ok()) << updater.error();
  auto offered = run_task(updater.value().check());
  ASSERT_TRUE(offered.ok()) << offered.error();
  ASSERT_TRUE(offered.value().has_value());
  auto done = run_task(updater.value().download_and_install(*offered.value()));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(w.installed(), artifact);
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
