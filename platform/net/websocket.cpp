// The WebSocket client over Beast. Every operation on a connection runs on
// that connection's strand, so one pending read and the sends may be started
// from any thread of the runtime without racing each other. The silence watch
// ends a dead connection by closing its socket, which fails the pending read
// and any stuck write: a Beast read is never cancelled.
#include "platform/net/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <type_traits>

#include "platform/net/tls.hpp"
#include "platform/net/url.hpp"

namespace qmr::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

// Connecting (TCP and TLS) has a limit of its own; the opening handshake
// uses Beast's suggested client timeout.
constexpr auto kConnectLimit = std::chrono::seconds(30);
// The server's messages are small JSON texts; a larger one is a protocol
// error rather than memory the agent must find.
constexpr std::size_t kMessageLimit = 1024 * 1024;
// Pings and pongs wait for the next message to be reported; on a quiet
// connection only the latest ones are kept.
constexpr std::size_t kPendingControlLimit = 16;

std::string io_text(const error_code& ec) {
  static const auto& ws_category = error_code(websocket::error::closed).category();
  static const auto& http_category = error_code(beast::http::error::end_of_stream).category();
  if (ec.category() == ws_category || ec.category() == http_category)
    return "WebSocket protocol error: " + ec.message();
  return "IO error: " + ec.message();
}

std::string duration_text(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string host_header(const AbsoluteUrl& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != default_port(u.scheme)) h += ":" + std::to_string(u.port);
  return h;
}

template <class Next>
struct State {
  static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

  State(Strand s, ssl::context* ctx) : strand(s), ws(make_stream(s, ctx)) {}

  static websocket::stream<Next> make_stream(Strand s, ssl::context* ctx) {
    if constexpr (kTls)
      return websocket::stream<Next>(s, *ctx);
    else
      return websocket::stream<Next>(s);
  }

  Strand strand;
  websocket::stream<Next> ws;
  beast::flat_buffer buffer;
  // Control frames seen while a read was pending, reported before its message.
  std::deque<WsItem> pending;
  bool finished = false;
  // Beast allows one write and one control frame in flight; sends queue here.
  bool sending = false;
  asio::steady_timer send_done{strand, asio::steady_timer::time_point::max()};
  // The silence watch: its limit once asked for, when the first ping since
  // the last frame received went out, and the failure text once it fired.
  std::optional<std::chrono::steady_clock::duration> silence_limit;
  std::optional<std::chrono::steady_clock::time_point> unanswered_since;
  asio::steady_timer watch{strand, asio::steady_timer::time_point::max()};
  std::optional<std::string> silenced;
  bool dropped = false;  // the owner let go of the socket

  void heard() { unanswered_since.reset(); }
  std::string failure(const error_code& ec) const { return silenced ? *silenced : io_text(ec); }
};

// Ends the connection when a ping stays without any frame in return for the
// limit. Runs on the strand until the connection is over.
template <class Next>
rt::Task<void> watch_silence(std::shared_ptr<State<Next>> st) {
  const auto limit = *st->silence_limit;
  for (;;) {
    st->watch.expires_at(st->unanswered_since ? *st->unanswered_since + limit
                                              : asio::steady_timer::time_point::max());
    error_code ec;
    co_await st->watch.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (st->dropped || st->finished) co_return;
    if (st->unanswered_since && std::chrono::steady_clock::now() >= *st->unanswered_since + limit) {
      st->silenced = "IO error: Connection timed out (nothing received for " + duration_text(limit) + " after a ping)";
      error_code ignored;
      beast::get_lowest_layer(st->ws).socket().close(ignored);
      co_return;
    }
  }
}

// Holds the connection's send turn for one coroutine; runs on the strand.
template <class Next>
rt::Task<void> take_send_turn(State<Next>& st) {
  while (st.sending) {
    error_code ec;
    co_await st.send_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  st.sending = true;
}

template <class Next>
void give_send_turn(State<Next>& st) {
  st.sending = false;
  st.send_done.cancel();
}

template <class Next>
rt::Task<std::optional<WsConnectError>> do_connect(std::shared_ptr<State<Next>> st, AbsoluteUrl url) {
  error_code ec;
  auto& lowest = beast::get_lowest_layer(st->ws);
  tcp::resolver resolver(st->strand);
  auto endpoints =
      co_await resolver.async_resolve(url.host, std::to_string(url.port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return WsConnectError{std::nullopt, "IO error: " + ec.message()};
  lowest.expires_after(kConnectLimit);
  co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return WsConnectError{std::nullopt, io_text(ec)};
  if constexpr (State<Next>::kTls) {
    SSL* ssl_handle = st->ws.next_layer().native_handle();
    if (!configure_tls_peer(ssl_handle, url)) co_return WsConnectError{std::nullopt, "TLS error: bad host name"};
    co_await st->ws.next_layer().async_handshake(ssl::stream_base::client,
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return WsConnectError{std::nullopt, "TLS error: " + describe_tls_failure(ssl_handle, ec.message())};
  }
  lowest.expires_never();
  st->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  websocket::response_type res;
  co_await st->ws.async_handshake(res, host_header(url), url.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined) {
    auto status = static_cast<std::uint16_t>(res.result_int());
    std::string reason(beast::http::obsolete_reason(res.result()));
    co_return WsConnectError{status, "HTTP error: " + std::to_string(status) + (reason.empty() ? "" : " " + reason)};
  }
  if (ec) co_return WsConnectError{std::nullopt, io_text(ec)};
  st->ws.read_message_max(kMessageLimit);
  std::weak_ptr<State<Next>> weak = st;
  st->ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
    auto s = weak.lock();
    if (!s) return;
    s->heard();
    if (kind == websocket::frame_type::close) return;  // a close ends the read itself
    if (s->pending.size() >= kPendingControlLimit) s->pending.pop_front();
    s->pending.push_back(
        WsItem{kind == websocket::frame_type::ping ? WsItem::Kind::Ping : WsItem::Kind::Pong, std::string(payload)});
  });
  co_return std::nullopt;
}

template <class Next>
rt::Task<WsItem> do_receive(std::shared_ptr<State<Next>> st) {
  if (!st->pending.empty()) {
    auto item = std::move(st->pending.front());
    st->pending.pop_front();
    co_return item;
  }
  if (st->finished) co_return WsItem{WsItem::Kind::End, {}};
  st->buffer.clear();
  error_code ec;
  std::optional<std::string> thrown;
  try {
    co_await st->ws.async_read(st->buffer, asio::redirect_error(asio::use_awaitable, ec));
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  WsItem item;
  if (thrown) {
    st->finished = true;
    item = WsItem{WsItem::Kind::Error, "WebSocket protocol error: " + *thrown};
  } else if (st->silenced && ec) {
    st->finished = true;
    item = WsItem{WsItem::Kind::Error, *st->silenced};
  } else if (ec == websocket::error::closed) {
    st->finished = true;
    item = WsItem{WsItem::Kind::Close, std::string(st->ws.reason().reason.c_str())};
  } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset) {
    st->finished = true;
    item = WsItem{WsItem::Kind::Error, "WebSocket protocol error: Connection reset without closing handshake"};
  } else if (ec) {
    st->finished = true;
    item = WsItem{WsItem::Kind::Error, io_text(ec)};
  } else {
    st->heard();
    item = WsItem{st->ws.got_text() ? WsItem::Kind::Text : WsItem::Kind::Binary, beast::buffers_to_string(st->buffer.data())};
  }
  if (st->pending.empty()) co_return item;
  st->pending.push_back(std::move(item));
  auto first = std::move(st->pending.front());
  st->pending.pop_front();
  co_return first;
}

// Failure texts travel in an optional: co_spawn needs a default value.
template <class Next>
rt::Task<std::optional<std::string>> do_send(std::shared_ptr<State<Next>> st, std::string payload, bool ping) {
  if (st->finished) co_return st->silenced.value_or("Trying to work with closed connection");
  if (ping && st->silence_limit && !st->unanswered_since) {
    // Counted from now, even when the ping has to wait for a stuck write.
    st->unanswered_since = std::chrono::steady_clock::now();
    st->watch.cancel();
  }
  co_await take_send_turn(*st);
  error_code ec;
  std::optional<std::string> thrown;
  try {
    if (ping) {
      const websocket::ping_data data(payload.substr(0, websocket::ping_data::static_capacity));
      co_await st->ws.async_ping(data, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      st->ws.text(true);
      co_await st->ws.async_write(asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
    }
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  give_send_turn(*st);
  if (thrown) co_return "WebSocket protocol error: " + *thrown;
  if (ec) co_return st->failure(ec);
  co_return std::nullopt;
}

template <class Next>
rt::Task<void> do_close(std::shared_ptr<State<Next>> st) {
  if (st->finished) co_return;
  co_await take_send_turn(*st);
  error_code ec;
  try {
    co_await st->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  } catch (const std::exception&) {
    // Closing is a courtesy; the socket goes with its owner anyway.
  }
  give_send_turn(*st);
}

template <class Next>
class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(std::shared_ptr<State<Next>> st) : st_(std::move(st)) {}

  // Dropping the socket closes the connection; a pending read then ends.
  ~BeastWebSocket() override {
    asio::post(st_->strand, [st = st_] {
      st->dropped = true;
      st->watch.cancel();
      error_code ec;
      beast::get_lowest_layer(st->ws).socket().close(ec);
    });
  }

  void end_when_silent(std::chrono::steady_clock::duration limit) override {
    asio::post(st_->strand, [st = st_, limit] {
      if (st->silence_limit || st->finished) return;  // one watch per connection
      st->silence_limit = limit;
      asio::co_spawn(st->strand, watch_silence(st), asio::detached);
    });
  }

  rt::Task<WsItem> receive() override {
    auto st = st_;
    co_return co_await asio::co_spawn(st->strand, do_receive(st), asio::use_awaitable);
  }

  rt::Task<Result<void>> send_text(std::string text) override { return send(st_, std::move(text), false); }
  rt::Task<Result<void>> send_ping(std::string payload) override { return send(st_, std::move(payload), true); }

  rt::Task<void> close() override {
    auto st = st_;
    co_await asio::co_spawn(st->strand, do_close(st), asio::use_awaitable);
  }

 private:
  static rt::Task<Result<void>> send(std::shared_ptr<State<Next>> st, std::string payload, bool ping) {
    auto failure = co_await asio::co_spawn(st->strand, do_send(st, std::move(payload), ping), asio::use_awaitable);
    if (failure) co_return fail(*failure);
    co_return success();
  }

  std::shared_ptr<State<Next>> st_;
};

class BeastConnector final : public WebSocketConnector {
 public:
  BeastConnector() : tls_(make_client_tls_context()) {}

  rt::Task<std::variant<std::unique_ptr<WebSocket>, WsConnectError>> connect(std::string url) override {
    using Out = std::variant<std::unique_ptr<WebSocket>, WsConnectError>;
    std::optional<Out> out;
    try {
      auto attempt = attempt_connect(std::move(url));
      out.emplace(co_await std::move(attempt));
    } catch (const std::exception& e) {
      // Beast refuses some requests by throwing (a Host header over 64 KiB).
      out.emplace(WsConnectError{std::nullopt, std::string("URL error: ") + e.what()});
    }
    co_return std::move(*out);
  }

 private:
  rt::Task<std::variant<std::unique_ptr<WebSocket>, WsConnectError>> attempt_connect(std::string url) {
    using Out = std::variant<std::unique_ptr<WebSocket>, WsConnectError>;
    auto parsed = parse_absolute_url(url);
    if (!parsed) co_return Out{WsConnectError{std::nullopt, "URL error: not an absolute URL with a host"}};
    if (parsed->scheme != "ws" && parsed->scheme != "wss")
      co_return Out{WsConnectError{std::nullopt, "URL error: URL scheme not supported"}};
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    if (parsed->scheme == "wss") co_return co_await open<ssl::stream<beast::tcp_stream>>(strand, *parsed);
    co_return co_await open<beast::tcp_stream>(strand, *parsed);
  }

  template <class Next>
  rt::Task<std::variant<std::unique_ptr<WebSocket>, WsConnectError>> open(Strand strand, AbsoluteUrl url) {
    using Out = std::variant<std::unique_ptr<WebSocket>, WsConnectError>;
    auto st = std::make_shared<State<Next>>(strand, tls_.get());
    auto failure = co_await asio::co_spawn(strand, do_connect(st, std::move(url)), asio::use_awaitable);
    if (failure) co_return Out{std::move(*failure)};
    co_return Out{std::make_unique<BeastWebSocket<Next>>(std::move(st))};
  }

  std::shared_ptr<ssl::context> tls_;
};

}  // namespace

std::shared_ptr<WebSocketConnector> make_websocket_connector() { return std::make_shared<BeastConnector>(); }

}  // namespace qmr::net
