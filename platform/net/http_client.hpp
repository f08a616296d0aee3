// The process's HTTP client: http and https (certificates and host names
// checked against the system's CA store), one total deadline per request,
// keep-alive connections reused across calls. A kept-alive connection that
// the server dropped is replaced by a fresh one for a request of which
// nothing was written, or whose method is idempotent (GET, HEAD, PUT, DELETE,
// OPTIONS): a POST that may have reached the server is never sent twice.
// Safe to use from several tasks at once; no input makes it throw.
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

// The limits of a download, which has no total deadline.
struct DownloadLimits {
  // The download fails when no byte arrives for this long.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
  // A body announced or grown beyond this fails.
  std::uint64_t max_bytes = 512ull * 1024 * 1024;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A failure is the client's one-line description: "error sending request for
  // url (…)" (no answer, TLS failure, deadline) or "builder error…".
  virtual rt::Task<Result<HttpResponse>> send(HttpRequest request) = 0;
  // Like send(), but a 2xx body is written to `fd` (from its current offset)
  // instead of HttpResponse::body, and the total deadline is replaced by the
  // stall timeout of `limits`. A stalled, oversized or unwritable body is a
  // body_error; the body of any other status is not read.
  virtual rt::Task<Result<HttpResponse>> download(HttpRequest request, int fd, DownloadLimits limits) = 0;
};

// The real client over Boost.Beast and OpenSSL.
std::shared_ptr<HttpClient> make_http_client(std::chrono::milliseconds total_timeout = std::chrono::seconds(15));

}  // namespace qmr::net
