// TLS settings shared by the HTTP and WebSocket clients (internal header:
// only platform/net's own sources include it).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "platform/net/url.hpp"

namespace qmr::net {

// A client context that trusts the system's CA store (SSL_CERT_FILE and
// SSL_CERT_DIR apply) and verifies the peer.
std::shared_ptr<boost::asio::ssl::context> make_client_tls_context();

// Per connection: the expected host name (or IP literal) and, for DNS names
// only, SNI. False when OpenSSL refused the settings.
bool configure_tls_peer(SSL* ssl, const AbsoluteUrl& url);

// Why a TLS handshake failed, for the WebSocket client's texts.
std::string describe_tls_failure(SSL* ssl, const std::string& fallback);

}  // namespace qmr::net
