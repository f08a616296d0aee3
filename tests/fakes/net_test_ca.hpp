// A throw-away certificate authority for TLS tests, made with the openssl
// tool in a temporary directory at test time (no key is ever committed).
#pragma once

#include <filesystem>
#include <string>

namespace qmr::test {

class TestCa {
 public:
  struct Leaf {
    std::string cert_file;
    std::string key_file;
  };

  // Creates the CA's key and self-signed certificate under `dir`.
  explicit TestCa(std::filesystem::path dir);

  // A server certificate signed by this CA; `san` as openssl writes it,
  // such as "IP:127.0.0.1,DNS:localhost".
  Leaf issue(const std::string& name, const std::string& san);

  const std::string& ca_file() const { return ca_file_; }

  // Points OpenSSL's default store at this CA alone: SSL_CERT_FILE and an
  // empty SSL_CERT_DIR (both are set on this machine). Clients made after
  // the call trust this CA and nothing else.
  void trust_only_this() const;

 private:
  std::filesystem::path dir_;
  std::string ca_file_;
  std::string ca_key_;
};

}  // namespace qmr::test
