// The process's HTTP client: http and https (certificates and host names
// checked against the system's CA store), one total deadline per request,
// keep-alive connections reused across calls. Safe to use from several tasks
// at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "support/runtime.hpp"

namespace qmr::net {

struct HttpHeader {
  std::string name;
  std::string value;
  // A sensitive header's value never appears in the client's diagnostics.
  bool sensitive = false;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;     // absolute http:// or https:// URL
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // none: no body and no content-length
};

struct HttpResponse {
  std::uint16_t status = 0;
  // Header names lower-cased, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the status line and headers arrived but the body could not be
  // read: "error decoding response body for url (…)".
  std::optional<std::string> body_error;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A failure is the client's one-line description: "error sending request for
  // url (…)" (no answer, TLS failure, deadline) or "builder error…".
  virtual rt::Task<Result<HttpResponse>> send(HttpRequest request) = 0;
};

// The real client over Boost.Beast and OpenSSL.
std::shared_ptr<HttpClient> make_http_client(std::chrono::milliseconds total_timeout = std::chrono::seconds(15));

}  // namespace qmr::net
