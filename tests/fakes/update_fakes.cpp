/*
 * Plays an update server in memory and signs releases with a key pair made for the test, so an
 * updater can run with no network. UpdateWorld builds the release description, stores it and the
 * artifact in the canned client under fixed URLs, then hands the updater that client and settings
 * holding the matching public key. The client finds answers by exact URL and records requests,
 * both under one mutex. A test publishes first, runs the updater, then reads the executable back.
 */
#include "fakes/update_fakes.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace qmr::test {

// Replaces whatever the URL answered before, a refusal included, so a test can change the server's
// mind between two checks.
void CannedHttpClient::serve(const std::string& url, std::string body, std::uint16_t status) {
  std::lock_guard l(mutex_);
  Answer a;
  a.response.status = status;
  a.response.body = std::move(body);
  answers_[url] = std::move(a);
}

void CannedHttpClient::refuse(const std::string& url, std::string error) {
  std::lock_guard l(mutex_);
  Answer a;
  a.fails = true;
  a.error = std::move(error);
  answers_[url] = std::move(a);
}

// Drops the answers but keeps the recorded requests, so request_count() carries on from its old
// value.
void CannedHttpClient::clear() {
  std::lock_guard l(mutex_);
  answers_.clear();
}

rt::Task<Result<net::HttpResponse>> CannedHttpClient::send(net::HttpRequest request) {
  // The answer is copied out under the lock and returned after its release, so a later serve()
  // cannot alter a response already chosen.
  Answer a;
  bool known = false;
  {
    std::lock_guard l(mutex_);
    // Recorded before the lookup, so refused and unknown URLs count as requests too.
    requests_.push_back(request);
    if (auto it = answers_.find(request.url); it != answers_.end()) {
      a = it->second;
      known = true;
    }
  }
  if (!known) co_return fail("error sending request for url (" + request.url + ")");
  if (a.fails) co_return fail(a.error);
  co_return a.response;
}

rt::Task<Result<net::HttpResponse>> CannedHttpClient::download(net::HttpRequest request, int fd,
                                                               net::DownloadLimits limits) {
  auto answer = co_await send(std::move(request));
  // Failures and statuses outside 200 to 299 return as send() gave them: the body stays in the
  // response and `fd` is untouched.
  if (!answer.ok() || answer.value().status < 200 || answer.value().status > 299) co_return answer;
  net::HttpResponse r = std::move(answer).value();
  std::string body = std::move(r.body);
  r.body.clear();
  // A body of exactly max_bytes passes; one byte more sets body_error and writes nothing. The
  // result is still a response with its status, not a failed Result.
  if (body.size() > limits.max_bytes) {
    r.body_error = "error decoding response body: larger than " + std::to_string(limits.max_bytes) + " bytes";
  } else if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
    r.body_error = "error writing response body";
  }
  co_return r;
}

std::vector<net::HttpRequest> CannedHttpClient::requests() const {
  std::lock_guard l(mutex_);
  return requests_;
}

size_t CannedHttpClient::request_count() const {
  std::lock_guard l(mutex_);
  return requests_.size();
}

std::string base64(const std::string& bytes) {
  // The length macro counts the terminating NUL: one input byte needs 4 characters plus NUL, so 5.
  // The resize below cuts the string back to 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

TestSigner::TestSigner() {
  // A repeated sodium_init() returns 1, which is fine; only a negative value is a failure.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(pk_.data(), sk_.data());
  randombytes_buf(key_id.data(), key_id.size());
}

std::string TestSigner::pubkey_base64() const {
  // The key record is 2 tag bytes, 8 of key id and 32 of public key, 42 in all.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
  std::string id_hex;
  static constexpr char hex[] = "0123456789ABCDEF";
  // The id is printed from its last byte to its first, as a little-endian number: bytes 01 00 00
  // 00 00 00 00 00 give 0000000000000001.
  for (int i = 7; i >= 0; --i) {
    id_hex += hex[key_id[static_cast<size_t>(i)] >> 4];
    id_hex += hex[key_id[static_cast<size_t>(i)] & 15];
  }
  return base64("untrusted comment: minisign public key " + id_hex + "\n" + base64(raw) + "\n");
}

std::string TestSigner::sign(const std::string& data, bool prehashed, const std::string& trusted_comment) const {
  unsigned char sig[64];
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // The prehashed form signs a 64-byte BLAKE2b hash of the data, the other the data itself; the
  // tag "ED" or "Ed" below tells a verifier which.
  if (prehashed) {
    unsigned char h[64];
    crypto_generichash(h, sizeof h, bytes, data.size(), nullptr, 0);
    crypto_sign_detached(sig, nullptr, h, sizeof h, sk_.data());
  } else {
    crypto_sign_detached(sig, nullptr, bytes, data.size(), sk_.data());
  }
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  line.append(reinterpret_cast<const char*>(sig), sizeof sig);
  // The second signature covers the first one followed by the trusted comment, so changing either
  // breaks it.
  std::string global(reinterpret_cast<const char*>(sig), sizeof sig);
  global += trusted_comment;
  unsigned char gsig[64];
  crypto_sign_detached(gsig, nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(), sk_.data());
  return "untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " +
         trusted_comment + "\n" + base64(std::string(reinterpret_cast<const char*>(gsig), sizeof gsig)) + "\n";
}


// Member initializers have already run, so the directory exists and `exe` points into it.
// installed() gives "old agent" until something replaces the file.
UpdateWorld::UpdateWorld() { std::ofstream(exe, std::ios::binary) << "old agent"; }

std::string UpdateWorld::endpoint_url() const { return update::fill_target(kEndpoint, update::build_target()); }

std::string UpdateWorld::settings_json() const {
  return std::string(R"({"endpoints": [")") + kEndpoint + R"("], "pubkey": ")" + signer.pubkey_base64() + "\"}";
}

update::UpdaterConfig UpdateWorld::config(const std::string& running) const {
  update::UpdaterConfig c;
  c.settings_json = settings_json();
  c.current_version = running;
  c.executable = exe;
  c.http = http;
  return c;
}

void UpdateWorld::publish(const std::string& version, const std::string& artifact, const std::string& signature_file) {
  // Values are pasted in without JSON escaping, so `version` must hold no quotes or backslashes.
  // The signature file has line breaks, which its base64 form removes.
  http->serve(endpoint_url(), R"({"version": ")" + version + R"(", "notes": "n", "pub_date": "2026-12-01T00:00:00Z",)" +
                                  R"( "platforms": {")" + update::build_target() + R"(": {"url": ")" + kArtifactUrl +
                                  R"(", "signature": ")" + base64(signature_file) + "\"}}}");
  http->serve(kArtifactUrl, artifact);
}

void UpdateWorld::publish_signed(const std::string& version, const std::string& artifact) {
  publish(version, artifact, signer.sign(artifact));
}

std::string UpdateWorld::installed() const {
  // A missing or empty file both read as an empty string.
  std::ifstream in(exe, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qmr::test
