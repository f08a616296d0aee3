// The HTTP client over Beast. Each request runs in a coroutine of its own on
// the strand of its connection; the caller waits for it or for the total
// deadline, whichever comes first. Beast's stream expiry ends the exchange
// at the same deadline, except name resolution, which cannot be cancelled:
// a request stuck there is abandoned and finishes in the background.
// A download has no total deadline: every step (connecting, TLS, writing,
// each read) must move within the stall timeout instead.
#include "platform/net/http_client.hpp"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/net/tls.hpp"
#include "platform/net/url.hpp"

namespace qmr::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr auto kIdleLimit = std::chrono::seconds(90);
constexpr size_t kMaxIdlePerHost = 16;
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr auto kWaiterGrace = std::chrono::milliseconds(250);
// Beast throws when a header name or value is longer than this.
constexpr std::size_t kMaxFieldSize = 65533;
constexpr std::size_t kDownloadChunk = 64 * 1024;

using Strand = asio::strand<asio::any_io_executor>;

struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  Strand strand;
  std::unique_ptr<beast::tcp_stream> plain;
  // Asio's TLS stream rather than Beast's ssl_stream: Boost 1.81's teardown for the
  // latter is ambiguous under clang 16.
  std::unique_ptr<ssl::stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  SteadyTime idle_since{};

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // An idle connection that has something to read has been closed by the
  // server (EOF, reset or a TLS alert): it must not carry a request.
  bool looks_closed() {
    if (!lowest().socket().is_open()) return true;
    pollfd p{lowest().socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }
};

class Pool {
 public:
  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard l(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    auto now = std::chrono::steady_clock::now();
    while (!list.empty()) {
      auto c = std::move(list.back());
      list.pop_back();
      if (now - c->idle_since < kIdleLimit && !c->looks_closed()) return c;
    }
    return nullptr;
  }

  void give(const std::string& key, std::unique_ptr<Connection> c) {
    c->idle_since = std::chrono::steady_clock::now();
    std::lock_guard l(mutex_);
    auto& list = idle_[key];
    if (list.size() >= kMaxIdlePerHost) list.erase(list.begin());
    list.push_back(std::move(c));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view n) {
  if (n.empty() || n.size() > kMaxFieldSize) return false;
  for (unsigned char c : n)
    if (!is_token_char(c)) return false;
  return true;
}

// Visible ASCII, tab and obs-text; no control character can split the header.
bool valid_header_value(std::string_view v) {
  if (v.size() > kMaxFieldSize) return false;
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string trim_url(std::string_view t) {
  while (!t.empty() && static_cast<unsigned char>(t.front()) <= 0x20) t.remove_prefix(1);
  while (!t.empty() && static_cast<unsigned char>(t.back()) <= 0x20) t.remove_suffix(1);
  return std::string(t);
}

std::string host_header(const AbsoluteUrl& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != default_port(u.scheme)) h += ":" + std::to_string(u.port);
  return h;
}

// RFC 9110's idempotent methods: sending one twice does no more than once.
bool idempotent(http::verb v) {
  return v == http::verb::get || v == http::verb::head || v == http::verb::put || v == http::verb::delete_ ||
         v == http::verb::options || v == http::verb::trace;
}

// A connection the server dropped before any answer.
bool dropped(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

enum class Outcome { Done, Failed, RetryFresh };

struct Exchange {
  Outcome outcome = Outcome::Failed;
  HttpResponse response;
};

// Where a download's body goes.
struct Sink {
  int fd = -1;
  DownloadLimits limits;
};

struct Job {
  AbsoluteUrl url;
  std::string key;
  http::request<http::string_body> request;
  std::optional<SteadyTime> deadline;  // send(): the total deadline
  std::optional<Sink> sink;            // download(): no deadline, a stall timeout per step
  std::shared_ptr<std::atomic<bool>> abandoned;
};

// Bounds the next step of an exchange.
void arm(beast::tcp_stream& s, const Job& job) {
  if (job.sink)
    s.expires_after(job.sink->limits.stall_timeout);
  else
    s.expires_at(*job.deadline);
}

void copy_head(const http::response_header<>& head, HttpResponse& out) {
  out.status = static_cast<std::uint16_t>(head.result_int());
  for (const auto& f : head) {
    std::string name(f.name_string());
    for (auto& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    out.headers.emplace_back(std::move(name), std::string(f.value()));
  }
}

struct Waiter {
  Waiter(const asio::any_io_executor& ex, SteadyTime deadline) : strand(asio::make_strand(ex)), timer(strand, deadline) {}
  Strand strand;
  asio::steady_timer timer;
  std::optional<Result<HttpResponse>> result;
};

class BeastHttpClient final : public HttpClient, public std::enable_shared_from_this<BeastHttpClient> {
 public:
  explicit BeastHttpClient(std::chrono::milliseconds timeout) : timeout_(timeout), tls_(make_client_tls_context()) {}

  rt::Task<Result<HttpResponse>> send(HttpRequest request) override {
    auto answer = start(std::move(request), std::nullopt);
    co_return co_await std::move(answer);
  }

  rt::Task<Result<HttpResponse>> download(HttpRequest request, int fd, DownloadLimits limits) override {
    auto answer = start(std::move(request), Sink{fd, limits});
    co_return co_await std::move(answer);
  }

 private:
  rt::Task<Result<HttpResponse>> start(HttpRequest request, std::optional<Sink> sink) {
    std::optional<Result<Job>> built;
    try {
      built.emplace(build(request, sink));
    } catch (const std::exception&) {
      // Whatever Beast refuses to carry was not a valid request.
    }
    if (!built) co_return fail("builder error");
    if (!built->ok()) co_return fail(built->error());
    auto job = std::make_shared<Job>(std::move(*built).value());
    auto ex = co_await asio::this_coro::executor;
    // Beast's own expiry ends a connected exchange at the deadline; the
    // waiter's grace lets that answer (a body error after the headers) win.
    const SteadyTime give_up = job->deadline ? *job->deadline + kWaiterGrace : SteadyTime::max();
    auto waiter = std::make_shared<Waiter>(ex, give_up);
    auto exchange_task = run(shared_from_this(), job, ex, waiter);
    asio::co_spawn(ex, std::move(exchange_task), asio::detached);
    auto wait_task = wait_for(waiter, job);
    auto answer = co_await asio::co_spawn(waiter->strand, std::move(wait_task), asio::use_awaitable);
    if (!answer) co_return fail(sending_error(job->url));
    co_return std::move(*answer);
  }

  using Answer = std::optional<Result<HttpResponse>>;

  static void deliver(const std::shared_ptr<Waiter>& waiter, Result<HttpResponse> r) {
    asio::post(waiter->strand, [waiter, r = std::move(r)]() mutable {
      if (waiter->result) return;
      waiter->result = std::move(r);
      waiter->timer.cancel();
    });
  }

  static rt::Task<Answer> wait_for(std::shared_ptr<Waiter> w, std::shared_ptr<Job> job) {
    if (!w->result) {
      error_code ec;
      co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (w->result) co_return std::move(w->result);
    job->abandoned->store(true);
    co_return Answer{};
  }

  static std::string sending_error(const AbsoluteUrl& u) { return "error sending request for url (" + u.text + ")"; }

  Result<Job> build(const HttpRequest& r, const std::optional<Sink>& sink) const {
    auto url = parse_absolute_url(r.url);
    if (!url) {
      // A URL that parses but has no host is named; anything else is not.
      std::string trimmed = trim_url(r.url);
      auto loose = boost::urls::parse_uri(trimmed);
      if (loose) return fail("builder error for url (" + std::string(loose->buffer()) + ")");
      return fail("builder error");
    }
    if (url->scheme != "http" && url->scheme != "https") return fail("builder error for url (" + url->text + ")");
    auto verb = http::string_to_verb(r.method);
    if (verb == http::verb::unknown) return fail("builder error");
    Job job;
    job.request.version(11);
    job.request.method(verb);
    job.request.target(url->target);
    job.request.set(http::field::host, host_header(*url));
    job.request.set(http::field::accept, "*/*");
    for (const auto& h : r.headers) {
      if (!valid_header_name(h.name) || !valid_header_value(h.value)) return fail("builder error");
      job.request.insert(h.name, h.value);
    }
    if (r.body) {
      job.request.body() = *r.body;
      job.request.prepare_payload();
    }
    job.request.keep_alive(true);
    job.key = url->scheme + "://" + host_header(*url) + ":" + std::to_string(url->port);
    job.url = std::move(*url);
    if (sink)
      job.sink = sink;
    else
      job.deadline = std::chrono::steady_clock::now() + timeout_;
    job.abandoned = std::make_shared<std::atomic<bool>>(false);
    return job;
  }

  static rt::Task<void> run(std::shared_ptr<BeastHttpClient> self, std::shared_ptr<Job> job,
                            asio::any_io_executor ex, std::shared_ptr<Waiter> waiter) {
    Result<HttpResponse> out = fail(sending_error(job->url));
    try {
      // A pooled connection the server has dropped meanwhile fails before
      // any answer; the request may then go out once more on a fresh one.
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto conn = attempt == 0 ? self->pool_.take(job->key) : nullptr;
        bool reused = conn != nullptr;
        if (!conn) conn = std::make_unique<Connection>(ex);
        auto strand = conn->strand;
        auto step = exchange(std::move(conn), job, self->tls_, reused);
        auto [result, back] = co_await asio::co_spawn(strand, std::move(step), asio::use_awaitable);
        if (result.outcome == Outcome::RetryFresh && !job->abandoned->load()) continue;
        if (back && !job->abandoned->load()) self->pool_.give(job->key, std::move(back));
        if (result.outcome == Outcome::Done) out = std::move(result.response);
        break;
      }
    } catch (const std::exception&) {
      // A library that throws on what the server sent fails this request only.
    }
    deliver(waiter, std::move(out));
  }

  // Runs on the connection's strand. Gives the connection back when it may
  // carry another request.
  static rt::Task<std::pair<Exchange, std::unique_ptr<Connection>>> exchange(
      std::unique_ptr<Connection> c, std::shared_ptr<Job> job, std::shared_ptr<ssl::context> tls_ctx, bool reused) {
    Exchange out;
    error_code ec;
    auto& url = job->url;
    if (!reused) {
      if (url.scheme == "https") {
        c->tls = std::make_unique<ssl::stream<beast::tcp_stream>>(c->strand, *tls_ctx);
        if (!configure_tls_peer(c->tls->native_handle(), url)) co_return std::pair{std::move(out), nullptr};
      } else {
        c->plain = std::make_unique<beast::tcp_stream>(c->strand);
      }
      arm(c->lowest(), *job);
      tcp::resolver resolver(c->strand);
      auto endpoints = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec || job->abandoned->load()) co_return std::pair{std::move(out), nullptr};
      co_await c->lowest().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::pair{std::move(out), nullptr};
      if (c->tls) {
        arm(c->lowest(), *job);
        co_await c->tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::pair{std::move(out), nullptr};
      }
    }
    // Bind the stream before the connection is moved into the call.
    if (auto* tls = c->tls.get()) co_return co_await talk(*tls, std::move(c), job, reused);
    auto* plain = c->plain.get();
    co_return co_await talk(*plain, std::move(c), job, reused);
  }

  template <class Stream>
  static rt::Task<std::pair<Exchange, std::unique_ptr<Connection>>> talk(Stream& s, std::unique_ptr<Connection> c,
                                                                         std::shared_ptr<Job> job, bool reused) {
    Exchange out;
    error_code ec;
    arm(c->lowest(), *job);
    const std::size_t written =
        co_await http::async_write(s, job->request, asio::redirect_error(asio::use_awaitable, ec));
    // Whatever was written may have reached the server, which may act on it
    // even though no answer comes back.
    const bool may_resend = reused && (written == 0 || idempotent(job->request.method()));
    if (ec) {
      if (may_resend) out.outcome = Outcome::RetryFresh;
      co_return std::pair{std::move(out), nullptr};
    }
    if (job->sink) {
      auto to_file = receive_to_file(s, std::move(c), job, may_resend);
      co_return co_await std::move(to_file);
    }
    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    if (job->request.method() == http::verb::head) parser.skip(true);
    if (!co_await read_head(s, *c, parser, may_resend, out)) co_return std::pair{std::move(out), nullptr};
    copy_head(parser.get().base(), out.response);
    out.outcome = Outcome::Done;
    co_await http::async_read(s, c->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out.response.body_error = "error decoding response body for url (" + job->url.text + ")";
      co_return std::pair{std::move(out), nullptr};
    }
    bool keep = parser.get().keep_alive();
    out.response.body = std::move(parser.get().body());
    if (!keep) co_return std::pair{std::move(out), nullptr};
    c->lowest().expires_never();
    co_return std::pair{std::move(out), std::move(c)};
  }

  // Reads the answer's head; false when it failed. A reused connection that
  // the server dropped before any of the answer came is marked for one more
  // try on a fresh one, when the request may be sent again.
  template <class Stream, class Parser>
  static rt::Task<bool> read_head(Stream& s, Connection& c, Parser& parser, bool may_resend, Exchange& out) {
    error_code ec;
    co_await http::async_read_header(s, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return true;
    const bool nothing_came = !parser.got_some() && c.buffer.size() == 0;
    if (may_resend && nothing_came && dropped(ec)) out.outcome = Outcome::RetryFresh;
    co_return false;
  }

  // A download's answer: the head as for send(), a 2xx body streamed to the
  // sink in chunks, each read bounded by the stall timeout.
  template <class Stream>
  static rt::Task<std::pair<Exchange, std::unique_ptr<Connection>>> receive_to_file(
      Stream& s, std::unique_ptr<Connection> c, std::shared_ptr<Job> job, bool may_resend) {
    Exchange out;
    error_code ec;
    const Sink& sink = *job->sink;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the sink's own cap applies, below
    arm(c->lowest(), *job);
    if (!co_await read_head(s, *c, parser, may_resend, out)) co_return std::pair{std::move(out), nullptr};
    copy_head(parser.get().base(), out.response);
    out.outcome = Outcome::Done;
    if (out.response.status < 200 || out.response.status > 299) co_return std::pair{std::move(out), nullptr};

    const std::string body_failure = "error decoding response body for url (" + job->url.text + ")";
    const std::string too_large = body_failure + ": larger than " + std::to_string(sink.limits.max_bytes) + " bytes";
    if (auto announced = parser.content_length(); announced && *announced > sink.limits.max_bytes) {
      out.response.body_error = too_large;
      co_return std::pair{std::move(out), nullptr};
    }
    std::vector<char> chunk(kDownloadChunk);
    std::uint64_t total = 0;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      arm(c->lowest(), *job);
      co_await http::async_read_some(s, c->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = chunk.size() - parser.get().body().size;
      total += got;
      if (total > sink.limits.max_bytes) {
        out.response.body_error = too_large;
        co_return std::pair{std::move(out), nullptr};
      }
      // Written from the connection's strand: a local file takes these
      // chunks into the page cache without a wait worth a thread hop.
      if (got > 0 && !write_all(sink.fd, chunk.data(), got)) {
        out.response.body_error = std::string("error writing response body: ") + std::strerror(errno);
        co_return std::pair{std::move(out), nullptr};
      }
      if (ec == beast::error::timeout) {
        out.response.body_error = body_failure + ": nothing received for " + duration_text(sink.limits.stall_timeout);
        co_return std::pair{std::move(out), nullptr};
      }
      if (ec) {
        out.response.body_error = body_failure;
        co_return std::pair{std::move(out), nullptr};
      }
    }
    if (!parser.get().keep_alive()) co_return std::pair{std::move(out), nullptr};
    c->lowest().expires_never();
    co_return std::pair{std::move(out), std::move(c)};
  }

  std::chrono::milliseconds timeout_;
  std::shared_ptr<ssl::context> tls_;
  Pool pool_;
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client(std::chrono::milliseconds total_timeout) {
  return std::make_shared<BeastHttpClient>(total_timeout);
}

}  // namespace qmr::net
