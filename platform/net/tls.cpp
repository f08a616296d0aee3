#include "platform/net/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace qmr::net {

namespace {

// OpenSSL without its exit-time cleanup. The runtime's threads are never
// joined: a cleanup run by exit() would free OpenSSL's locks and tables under
// a connection that one of them is still closing. Must come before the first
// context; later calls do nothing.
void init_openssl() {
  static const bool done = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)done;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> make_client_tls_context() {
  namespace ssl = boost::asio::ssl;
  init_openssl();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);  // an unreadable store leaves nothing trusted: every peer fails
  ctx->set_verify_mode(ssl::verify_peer, ec);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  return ctx;
}

bool configure_tls_peer(SSL* ssl, const AbsoluteUrl& url) {
  // SSL_set1_host checks IP literals against IP SANs (OpenSSL 3); SNI must
  // not carry an IP address.
  if (SSL_set1_host(ssl, url.host.c_str()) != 1) return false;
  if (!url.host_is_ip && SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) return false;
  return true;
}

std::string describe_tls_failure(SSL* ssl, const std::string& fallback) {
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
  return fallback;
}

}  // namespace qmr::net
