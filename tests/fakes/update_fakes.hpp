// Fakes for the update facility: an HTTP client serving canned answers, and a
// minisign signer built on libsodium for keys and signatures made in the test.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "fakes/test_support.hpp"
#include "platform/net/http_client.hpp"
#include "platform/update/updater.hpp"

namespace qmr::test {

class CannedHttpClient : public net::HttpClient {
 public:
  struct Answer {
    bool fails = false;  // the client's own failure instead of a response
    std::string error = "error sending request for url (connexion refusée)";
    net::HttpResponse response;
  };

  void serve(const std::string& url, std::string body, std::uint16_t status = 200);
  void refuse(const std::string& url, std::string error = "error sending request for url (connexion refusée)");
  void clear();

  rt::Task<Result<net::HttpResponse>> send(net::HttpRequest request) override;
  // The canned answer, its 2xx body written to `fd` (up to the size cap).
  rt::Task<Result<net::HttpResponse>> download(net::HttpRequest request, int fd, net::DownloadLimits limits) override;

  std::vector<net::HttpRequest> requests() const;
  size_t request_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<net::HttpRequest> requests_;
};

// A minisign key pair and the files minisign would write for it.
class TestSigner {
 public:
  TestSigner();
  // Base64 of the public-key file, the form the updater settings carry.
  std::string pubkey_base64() const;
  // The signature file of `data`.
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:quillmere-agent") const;
  std::array<unsigned char, 8> key_id{};

 private:
  std::array<unsigned char, 32> pk_{};
  std::array<unsigned char, 64> sk_{};
};

std::string base64(const std::string& bytes);


// An update server, an installed agent in a temp dir and a signing key.
struct UpdateWorld {
  static constexpr const char* kEndpoint = "https://updates.test/desktop/{{target}}/latest.json";
  static constexpr const char* kArtifactUrl = "https://updates.test/files/quillmere-agent";

  TempDir dir;
  std::filesystem::path exe = dir.path() / "quillmere-agent";
  std::shared_ptr<CannedHttpClient> http = std::make_shared<CannedHttpClient>();
  TestSigner signer;

  UpdateWorld();
  std::string endpoint_url() const;  // the endpoint with this build's target
  std::string settings_json() const;
  update::UpdaterConfig config(const std::string& running = "0.1.0") const;
  // Serves a release description for this build's target and the artifact.
  void publish(const std::string& version, const std::string& artifact, const std::string& signature_file);
  void publish_signed(const std::string& version, const std::string& artifact);
  std::string installed() const;
};

template <class T>
rt::Task<void> store_result(rt::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs a task to completion on an io_context of its own.
template <class T>
T run_task(rt::Task<T> task) {
  boost::asio::io_context& io = kept_io_context();
  std::optional<T> out;
  boost::asio::co_spawn(io, store_result(std::move(task), &out), boost::asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace qmr::test
