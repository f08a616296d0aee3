// The development server's network side: one io_context on its own thread
// serves HTTP/1.1 (keep-alive) and the WebSocket endpoint, plain or TLS.
#include "devserver/devserver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qmr::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// One item of a session's outgoing queue. Text, Binary and Ping carry data, while the other kinds
// are orders that end the write loop: Close says goodbye with a close frame, Drop cuts the socket
// without one, Deaf goes on reading but answers nothing, and Stall stops reading too.
struct Out {
  enum class Kind { Text, Binary, Ping, Close, Drop, Deaf, Stall } kind;
  std::string data;
};

// How long a stalled session keeps its connection: it no longer reads, so it
// cannot see the peer go.
constexpr auto kStallHold = std::chrono::minutes(10);

// Shared by the session list, the connection's coroutines and posted wake-ups, so it can outlive
// its removal from the list.
struct Session {
  Session(asio::io_context& io, std::string id) : computer_id(std::move(id)), wake(io, asio::steady_timer::time_point::max()) {}
  std::string computer_id;
  std::deque<Out> queue;  // guarded by Impl::mutex
  // Used as a signal rather than a clock: it is set to the end of time, and cancelling it tells
  // the write loop to look at the queue.
  asio::steady_timer wake;  // io thread only
};

}  // namespace

// State shared by the io thread and the callers' threads. mutex guards the session list and the
// queues, cv_mutex guards the version counter behind wait_until. No code here takes cv_mutex while
// holding mutex; keep it so, since a wait_until condition may take mutex while cv_mutex is held.
struct DevServer::Impl {
  Impl(Model& m, Options& o) : model(m), options(o) {}

  Model& model;
  Options& options;
  // The hint 1 tells Asio that a single thread runs it. Being a pointer, it can be destroyed by
  // stop() ahead of the other members.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  // Raised on the io thread and read by callers, hence atomic. It counts TCP connections, so one
  // whose TLS handshake fails is included.
  std::atomic<size_t> accepted{0};

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Session>> sessions;

  std::mutex cv_mutex;
  std::condition_variable cv;
  std::uint64_t version = 0;

  // Called after a change that a wait_until condition may depend on. The version is raised under
  // the lock; otherwise a waiter could test it, miss the change and sleep through the
  // notification.
  void changed() {
    {
      std::lock_guard l(cv_mutex);
      ++version;
    }
    cv.notify_all();
  }

  // Queues a copy of the item for the sessions of one computer, or for all sessions when the id is
  // empty, and returns how many were reached. That counts items queued, not items sent.
  size_t deliver(const std::string& computer_id, Out out) {
    std::vector<std::shared_ptr<Session>> reached;
    {
      std::lock_guard l(mutex);
      for (auto& s : sessions) {
        if (!computer_id.empty() && s->computer_id != computer_id) continue;
        s->queue.push_back(out);
        reached.push_back(s);
      }
    }
    // The timer belongs to the io thread, so the cancel is posted there, and the captured pointer
    // keeps the session alive until it runs. With no session reached io is not touched, which
    // matters after stop() has destroyed it.
    for (auto& s : reached) asio::post(*io, [s] { s->wake.cancel(); });
    return reached.size();
  }

  // The result is a sum over the pushes, so a session reached by two of them counts twice.
  size_t deliver(const std::vector<Push>& pushes) {
    size_t reached = 0;
    for (const auto& p : pushes) reached += deliver(p.computer_id, Out{Out::Kind::Text, p.text});
    return reached;
  }

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket sock(*io);
      co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor in stop() ends the pending accept this way. Other errors are taken to
      // concern one connection, and the loop goes on.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;
      ++accepted;
      changed();
      // Each connection runs as a detached coroutine, so a slow handshake or client does not hold
      // up the next accept.
      if (tls) {
        asio::co_spawn(*io, serve_tls(std::move(sock)), asio::detached);
      } else {
        asio::co_spawn(*io, serve(beast::tcp_stream(std::move(sock))), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket sock) {
    ssl::stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *tls);
    error_code ec;
    co_await s.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve(std::move(s));
  }

  // Serves one connection, plain or TLS, request after request. The model answers first, then its
  // pushes and session orders are queued, and only then is the HTTP answer written, so a client
  // that has its answer knows those messages are already in the queues.
  template <class Stream>
  asio::awaitable<void> serve(Stream s) {
    // Kept outside the loop because a read can take in the start of the next request, and those
    // bytes must survive until the next turn.
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      // A parser handles a single message, so each turn needs a new one. A body above 1 MiB (1 <<
      // 20 bytes) fails the read and ends the connection without an answer.
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      co_await http::async_read(s, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      if (websocket::is_upgrade(req)) {
        co_await serve_websocket(std::move(s), std::move(req));
        co_return;
      }
      HttpIn in{std::string(req.method_string()), std::string(req.target()),
                std::string(req[http::field::authorization]), req.body()};
      HttpOut out = model.handle(in);
      // The query string stays out of the log. Without a '?', find gives npos and substr keeps the
      // whole target.
      log(in.method + " " + std::string(in.target.substr(0, in.target.find('?'))) + " " + std::to_string(out.status));
      // An order to end or silence the sessions replaces this count. The pushes are already ahead
      // of it in each queue, so they still go out first.
      auto reached = deliver(out.pushes);
      if (out.end_sessions != HttpOut::SessionEnd::None)
        reached = deliver("", Out{out.end_sessions == HttpOut::SessionEnd::Close ? Out::Kind::Close : Out::Kind::Drop, {}});
      if (out.silence_sessions != HttpOut::SessionSilence::None)
        reached = deliver(
            "", Out{out.silence_sessions == HttpOut::SessionSilence::Deaf ? Out::Kind::Deaf : Out::Kind::Stall, {}});
      // The operator learns whether a message or a session end found an open session.
      if (in.target.rfind("/dev/lock", 0) == 0 || in.target.rfind("/dev/push", 0) == 0 ||
          in.target.rfind("/dev/ws/", 0) == 0)
        out.body = "{\"sessions\":" + std::to_string(reached) + "}";
      changed();
      if (out.stall) {
        // Nothing cancels this timer: the coroutine stays suspended, with the socket open and
        // unanswered, until stop() destroys the io_context.
        asio::steady_timer forever(*io, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      if (out.reset) {
        // An RST rather than a FIN: no answer, and nothing the client could take for one.
        auto& sock = beast::get_lowest_layer(s).socket();
        // Linger switched on with a zero timeout is what makes close() discard unsent data and
        // reset the connection.
        sock.set_option(asio::socket_base::linger(true, 0), ec);
        sock.close(ec);
        co_return;
      }
      // Only successful answers are paced. The test for a positive rate also protects write_paced,
      // which divides by it.
      if (out.rate > 0 && out.status >= 200 && out.status <= 299) {
        bool kept = co_await write_paced(s, req.version(), req.keep_alive(), out);
        if (kept) continue;
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
      // A cut body announces 64 bytes more than are sent: 100 bytes go out under a Content-Length
      // of 164, and the client waits for the rest until the connection ends. Keep-alive has to be
      // off, or the next answer would be read as the missing bytes.
      res.keep_alive(req.keep_alive() && !out.cut_body);
      // These two statuses carry no body, so they get neither a content type nor a length.
      if (out.status != 204 && out.status != 304) {
        res.set(http::field::content_type, out.content_type);
        res.body() = out.body;
        res.prepare_payload();
        if (out.cut_body) res.content_length(out.body.size() + 64);
      }
      co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) {
        beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
    }
  }

  // A 2xx answer whose body goes out at `out.rate` bytes per second, in
  // twentieths of a second. True when the connection may carry another request.
  template <class Stream>
  asio::awaitable<bool> write_paced(Stream& s, unsigned version, bool keep_alive, const HttpOut& out) {
    error_code ec;
    // The header goes out on its own with the full length, and the body bytes are then written by
    // hand; hence the empty_body type.
    http::response<http::empty_body> head{static_cast<http::status>(out.status), version};
    head.keep_alive(keep_alive);
    head.set(http::field::content_type, out.content_type);
    head.content_length(out.body.size());
    http::response_serializer<http::empty_body> sr{head};
    co_await http::async_write_header(s, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // A rate of 1000 gives slices of 50 bytes. Below 20 the division gives 0 and the loop would
    // not advance, so at least one byte is sent: at rate 10, one byte each 100 ms.
    const std::size_t slice = std::max<std::uint64_t>(1, out.rate / 20);
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer pace(*io);
    std::size_t sent = 0;
    while (sent < out.body.size()) {
      const std::size_t n = std::min(slice, out.body.size() - sent);
      co_await asio::async_write(s, asio::buffer(out.body.data() + sent, n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      sent += n;
      // The due time is counted from the start and not from the last slice, so time spent in
      // writes does not add up. At 1000 bytes per second, 150 bytes sent means 150 ms after the
      // start.
      pace.expires_at(start + std::chrono::microseconds(sent * 1000000 / out.rate));
      co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return keep_alive;
  }

  // Takes an upgrade request through admission, handshake, registration, the two loops and
  // removal. The model answers either with a computer id or with an HTTP status, and a refusal is
  // sent as an ordinary HTTP response before any WebSocket exists.
  template <class Stream>
  asio::awaitable<void> serve_websocket(Stream s, http::request<http::string_body> req) {
    error_code ec;
    auto admitted = model.admit_websocket(std::string(req.target()));
    if (auto* status = std::get_if<std::uint16_t>(&admitted)) {
      log("GET /v1/ws " + std::to_string(*status));
      http::response<http::string_body> res{static_cast<http::status>(*status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = *status == 401 ? R"({"error":"unauthorized"})" : R"({"error":"refused"})";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
      beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
      changed();
      co_return;
    }
    websocket::stream<Stream> ws(std::move(s));
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    // websocket_opened has not been called yet, so a failed handshake owes the model no
    // websocket_closed.
    if (ec) co_return;
    log("GET /v1/ws 101");
    auto session = std::make_shared<Session>(*io, std::get<std::string>(admitted));
    {
      std::lock_guard l(mutex);
      // Listed before changed() is called, so a waiter woken by the opening already finds the
      // session in open_sessions().
      sessions.push_back(session);
    }
    model.websocket_opened(session->computer_id);
    changed();
    auto reading = read_loop(ws, session);
    auto writing = write_loop(ws, session);
    // The first loop to end cancels the other, and the expression completes only when both have
    // finished, so neither touches ws afterwards. Index 0 of the result stands for the read loop,
    // index 1 for the write loop with its kind.
    auto ended = co_await (std::move(reading) || std::move(writing));
    {
      std::lock_guard l(mutex);
      // A deaf or stalled session leaves the list here too: deliver() and open_sessions() stop
      // counting it, although the model hears of its end only after the silence.
      std::erase(sessions, session);
    }
    // Null when the read loop ended first, for instance because the peer closed the connection.
    const auto* silence = std::get_if<1>(&ended);
    if (silence && *silence != Out::Kind::Close) {
      // The read above was abandoned: from here on only the socket itself is
      // touched, and nothing goes back to the peer.
      log("ws " + session->computer_id + (*silence == Out::Kind::Deaf ? " deaf" : " stalled"));
      changed();
      auto& sock = beast::get_lowest_layer(ws).socket();
      if (*silence == Out::Kind::Deaf) {
        // Bytes are taken from the socket and thrown away below the WebSocket layer. The peer's
        // writes succeed and its departure is noticed, but its pings get no pong.
        std::vector<char> sink(16 * 1024);
        for (;;) {
          co_await sock.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
      } else {
        // With nothing read, the receive window fills up and a peer that keeps sending is
        // eventually blocked.
        asio::steady_timer hold(*io, kStallHold);
        co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      sock.close(ec);
    }
    log("ws " + session->computer_id + " closed");
    model.websocket_closed(session->computer_id, "");
    changed();
  }

  // Runs until a read fails, which covers a close by the peer, a dropped socket and cancellation
  // by the write loop. A read must stay pending even when no message is expected, because Beast
  // handles incoming pings and close frames inside it. Binary messages are read and discarded.
  template <class Ws>
  asio::awaitable<void> read_loop(Ws& ws, std::shared_ptr<Session> session) {
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (ws.got_text()) {
        auto text = beast::buffers_to_string(buffer.data());
        log("ws " + session->computer_id + " " + text);
        model.websocket_text(session->computer_id, text);
        changed();
      }
      // async_read appends to the buffer, so without this the next message would be joined to the
      // present one.
      buffer.clear();
    }
  }

  // Ends with Close when the session is over, or with the silence it falls into.
  template <class Ws>
  asio::awaitable<Out::Kind> write_loop(Ws& ws, std::shared_ptr<Session> session) {
    for (;;) {
      std::optional<Out> next;
      {
        // The item is moved out under the lock and sent after its release. Holding the mutex
        // across a co_await would block callers of deliver() for as long as the write takes.
        std::lock_guard l(mutex);
        if (!session->queue.empty()) {
          next = std::move(session->queue.front());
          session->queue.pop_front();
        }
      }
      error_code ec;
      if (!next) {
        // An item queued after the check above is not missed: its cancel is posted to this same
        // thread, so it runs only once this wait has begun. The error code is ignored, since a
        // cancelled wait is the normal wake-up.
        session->wake.expires_at(asio::steady_timer::time_point::max());
        co_await session->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      switch (next->kind) {
        case Out::Kind::Text:
        case Out::Kind::Binary:
          ws.text(next->kind == Out::Kind::Text);
          co_await ws.async_write(asio::buffer(next->data), asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Out::Kind::Ping:
          co_await ws.async_ping(websocket::ping_data(next->data), asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Out::Kind::Close:
          co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
          // Let the peer's answer arrive before the read is dropped.
          session->wake.expires_after(std::chrono::milliseconds(200));
          co_await session->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          co_return Out::Kind::Close;
        case Out::Kind::Drop:
          // No close frame is sent, so the peer sees the connection end in the middle of the
          // session.
          beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
          beast::get_lowest_layer(ws).socket().close(ec);
          co_return Out::Kind::Close;
        // The socket stays open; serve_websocket acts out the silence according to the kind
        // returned.
        case Out::Kind::Deaf:
        case Out::Kind::Stall: co_return next->kind;
      }
      // A failed write or ping is reported as Close, so serve_websocket goes straight to the
      // clean-up instead of into a silence.
      if (ec) co_return Out::Kind::Close;
    }
  }
};

DevServer::DevServer(Options options)
    : model_(std::make_unique<Model>()), impl_(), options_(std::move(options)) {
  // Impl keeps references to the model and the options, so it is built in the body, when both are
  // in place.
  impl_ = std::make_unique<Impl>(*model_, options_);
}

DevServer::~DevServer() { stop(); }

// The steps that report failure through the result come before the thread starts, so after a
// failed start no thread exists and stop() returns at once.
Result<void> DevServer::start() {
  auto& im = *impl_;
  error_code ec;
  // make_address takes numeric addresses only, so localhost is translated by hand and other host
  // names fail the check below.
  std::string host = options_.host == "localhost" ? "127.0.0.1" : options_.host;
  auto address = asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) return fail("the development server listens on loopback only: " + options_.host);
  if (!options_.cert_file.empty() || !options_.key_file.empty()) {
    // No exit-time cleanup, as in the agent's clients: a process may hold
    // both, and clients on threads that outlive main() may still be closing.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    im.tls.emplace(ssl::context::tls_server);
    im.tls->use_certificate_chain_file(options_.cert_file, ec);
    if (ec) return fail("certificate " + options_.cert_file + ": " + ec.message());
    im.tls->use_private_key_file(options_.key_file, ssl::context::pem, ec);
    if (ec) return fail("private key " + options_.key_file + ": " + ec.message());
  }
  im.acceptor.emplace(*im.io);
  tcp::endpoint ep(address, options_.port);
  im.acceptor->open(ep.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec still holds the first failure when
  // the message is built.
  if (!ec) im.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor->bind(ep, ec);
  if (!ec) im.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on " + host + ":" + std::to_string(options_.port) + ": " + ec.message());
  // Read back from the socket, so that a configured port of 0 yields the port the system chose.
  im.port = im.acceptor->local_endpoint().port();
  // Queued before the thread starts: run() returns as soon as it has no work, and the pending
  // accept is what keeps it going.
  asio::co_spawn(*im.io, im.accept_loop(), asio::detached);
  im.thread = std::thread([&im] { im.io->run(); });
  return success();
}

// A second call, or one without a successful start, finds no joinable thread and returns. It must
// not be called on the io thread, which would then have to join itself.
void DevServer::stop() {
  auto& im = *impl_;
  if (!im.thread.joinable()) return;
  // The acceptor is in use on the io thread, so it is closed there.
  asio::post(*im.io, [&im] {
    error_code ec;
    im.acceptor->close(ec);
    im.io->stop();
  });
  // After the join no handler runs any more. The sessions' timers and the acceptor belong to the
  // io_context, so they are released before it is destroyed.
  im.thread.join();
  {
    std::lock_guard l(im.mutex);
    im.sessions.clear();
  }
  im.acceptor.reset();
  im.io.reset();  // destroys the connections' coroutines while the model still lives
}

std::uint16_t DevServer::port() const { return impl_->port; }

std::string DevServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// The model makes the change and collects the messages it causes. They are queued after it
// returns, so deliver() does not run inside the model, and this happens whatever the result.
Result<std::string> DevServer::pair_phone(std::string code, const std::string& name, const std::string& platform,
                                          const std::string& mode) {
  std::vector<Push> pushes;
  auto r = model_->pair_phone(std::move(code), name, platform, mode, pushes);
  impl_->deliver(pushes);
  impl_->changed();
  return r;
}

Result<void> DevServer::set_phone_mode(const std::string& phone_id, const std::string& mode) {
  std::vector<Push> pushes;
  auto r = model_->set_phone_mode(phone_id, mode, pushes);
  impl_->deliver(pushes);
  return r;
}

Result<void> DevServer::remove_phone(const std::string& phone_id) {
  std::vector<Push> pushes;
  auto r = model_->remove_phone(phone_id, pushes);
  impl_->deliver(pushes);
  return r;
}

std::string DevServer::add_computer(const std::string& name, const std::string& platform, const std::string& kind,
                                    const std::string& state, std::optional<int> battery, bool on_mains) {
  return model_->add_computer(name, platform, kind, state, battery, on_mains);
}

size_t DevServer::push_notice(const std::string& type) { return send_text(Model::notice(type)); }

size_t DevServer::send_lock(const std::optional<std::string>& source, const std::optional<std::string>& command_id) {
  return send_text(Model::lock_message(source, command_id));
}

// The empty id addresses all listed sessions, here and in the calls below, and each returns the
// number of sessions its item was queued for.
size_t DevServer::send_text(const std::string& text) { return impl_->deliver("", Out{Out::Kind::Text, text}); }
size_t DevServer::send_binary(const std::string& data) { return impl_->deliver("", Out{Out::Kind::Binary, data}); }
size_t DevServer::send_ping(const std::string& payload) { return impl_->deliver("", Out{Out::Kind::Ping, payload}); }
// The order waits behind items already queued, so a text sent just before still goes out ahead of
// the close.
size_t DevServer::close_sessions() { return impl_->deliver("", Out{Out::Kind::Close, {}}); }
size_t DevServer::drop_sessions() { return impl_->deliver("", Out{Out::Kind::Drop, {}}); }
size_t DevServer::deafen_sessions() { return impl_->deliver("", Out{Out::Kind::Deaf, {}}); }
size_t DevServer::stall_sessions() { return impl_->deliver("", Out{Out::Kind::Stall, {}}); }

size_t DevServer::connections_accepted() const { return impl_->accepted.load(); }

size_t DevServer::open_sessions() const {
  std::lock_guard l(impl_->mutex);
  return impl_->sessions.size();
}

// For conditions that depend on something outside the server: it makes wait_until test them again.
void DevServer::wake_waiters() { impl_->changed(); }

// Blocks until done() holds or the limit passes. The version is read before done() is tested, so a
// change in between makes the numbers differ and the wait ends at once instead of sleeping through
// it. At the limit done() is asked a last time with cv_mutex held, so it must not call
// wake_waiters or anything else that signals a change.
bool DevServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard l(impl_->cv_mutex);
      seen = impl_->version;
    }
    if (done()) return true;
    std::unique_lock l(impl_->cv_mutex);
    if (!impl_->cv.wait_until(l, deadline, [&] { return impl_->version != seen; })) return done();
  }
}

}  // namespace qmr::devserver
