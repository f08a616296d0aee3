#include "realtime/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <utility>
#include <variant>

#include "api/token_refusal.hpp"
#include "core/session_lock.hpp"
#include "platform/net/url.hpp"
#include "realtime/message.hpp"
#include "support/log.hpp"
#include "support/wake_signal.hpp"

namespace qmr::realtime {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

std::optional<std::string> realtime_url(std::string_view api_base, std::string_view token) {
  auto url = net::resolve_api_path(api_base, "/v1/ws");
  if (!url) return std::nullopt;
  std::string out = net::to_websocket_url(*url);
  out += "?token=";
  out += net::form_urlencode(token);
  return out;
}

rt::Task<Result<void>> send_json(net::WebSocket& sender, nlohmann::json value) {
  std::string text = compact_text(value);
  co_return co_await sender.send_text(std::move(text));
}

rt::Task<Result<void>> handle_text(Core& core, net::WebSocket& sender, std::string_view text) {
  Incoming in = interpret_text(text);
  switch (in.kind) {
    case Incoming::Kind::Unreadable:
      log_line("[ws] message illisible : " + std::string(text));
      co_return success();
    case Incoming::Kind::Wake:
      core.sync_now.raise();
      co_return success();
    case Incoming::Kind::Unknown:
      log_line("[ws] type inconnu : " + in.type_shown);
      co_return success();
    case Incoming::Kind::Lock: break;
  }
  auto locked = lock_session(core, remote_lock_reason(in.source), false);
  if (!locked.ok()) log_line("[ws] verrouillage impossible : " + locked.error());
  // Acknowledged whether or not the lock succeeded.
  if (in.command_id) {
    nlohmann::json ack = lock_ack_message(*in.command_id);
    auto sent = co_await send_json(sender, std::move(ack));
    if (!sent.ok()) co_return sent;
  }
  co_return success();
}

namespace {

struct StatusTick {};
struct PingTick {};
using Event = std::variant<net::WsItem, StatusTick, PingTick>;

// Everything the session waits for arrives here: received items from the one
// reader, and the ticks of the two timers. Reads are never cancelled; the
// session pops one event at a time. Lives on the session's strand.
struct Mailbox {
  explicit Mailbox(const asio::any_io_executor& ex) : status_timer(ex), ping_timer(ex) {}
  std::deque<Event> events;
  WakeSignal arrived;
  // Received items waiting in `events`, and their bytes: the reader holds
  // back while either is at its limit.
  std::size_t items = 0;
  std::size_t bytes = 0;
  WakeSignal room;
  bool closed = false;
  asio::steady_timer status_timer;
  asio::steady_timer ping_timer;

  bool full() const { return items >= kMailboxItems || bytes >= kMailboxBytes; }

  void push(Event e) {
    if (const auto* item = std::get_if<net::WsItem>(&e)) {
      ++items;
      bytes += item->data.size();
    }
    events.push_back(std::move(e));
    arrived.raise();
  }

  Event pop() {
    Event e = std::move(events.front());
    events.pop_front();
    if (const auto* item = std::get_if<net::WsItem>(&e)) {
      --items;
      bytes -= item->data.size();
      room.raise();
    }
    return e;
  }

  // The session is over: nothing is taken any more, and a reader waiting
  // for room lets go.
  void close() {
    closed = true;
    status_timer.cancel();
    ping_timer.cancel();
    room.raise();
  }
};

// `ws` is only touched while the session is open: once it has ended, the
// connection may already be gone. While the session is behind, the reader
// waits between two reads, so a server that keeps sending costs no more
// than a full mailbox.
rt::Task<void> read_into(std::shared_ptr<Mailbox> box, net::WebSocket* ws) {
  for (;;) {
    net::WsItem item = co_await ws->receive();
    if (box->closed) co_return;
    const bool last = item.kind == net::WsItem::Kind::Close || item.kind == net::WsItem::Kind::Error ||
                      item.kind == net::WsItem::Kind::End;
    while (box->full() && !box->closed) co_await box->room.wait();
    if (box->closed) co_return;
    box->push(std::move(item));
    if (last) co_return;
  }
}

// Ticks on a fixed grid, the first one at once; ticks the session could not
// take in time queue up and are handled one after the other.
template <class Tick>
rt::Task<void> tick_into(std::shared_ptr<Mailbox> box, asio::steady_timer* timer, Duration period) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer->expires_at(next);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || box->closed) co_return;
    box->push(Tick{});
    next += period;
  }
}

StatusReport current_status(Core& core) {
  AppState s = snapshot(core);
  return StatusReport{s.session_locked, s.power.battery, s.power.on_mains};
}

rt::Task<Result<void>> session_body(Core& core, net::WebSocket& ws, const RealtimeTimings& t,
                                    std::shared_ptr<Mailbox> box) {
  // A ping that nothing answers for two periods ends the connection, and
  // with it the session, as a failed receive.
  ws.end_when_silent(2 * t.ping_period);

  // No co_await inside an if's initialiser: g++ 12 destroys such variables
  // twice in a coroutine. Nor a temporary argument: it is named first.
  nlohmann::json hello_msg = hello_message();
  Result<void> hello = co_await send_json(ws, std::move(hello_msg));
  if (!hello.ok()) co_return hello;

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_into(box, &ws), rt::on_task_end);
  asio::co_spawn(ex, tick_into<StatusTick>(box, &box->status_timer, t.status_period), rt::on_task_end);
  asio::co_spawn(ex, tick_into<PingTick>(box, &box->ping_timer, t.ping_period), rt::on_task_end);

  std::optional<LastSent> last_sent;
  for (;;) {
    while (box->events.empty()) co_await box->arrived.wait();
    Event event = box->pop();

    if (std::holds_alternative<StatusTick>(event)) {
      StatusReport now = current_status(core);
      const auto at = core.clock->now();  // the time the status was read and judged
      if (!status_due(last_sent, now, at, t.status_max_age)) continue;
      nlohmann::json status = status_message(now);
      auto sent = co_await send_json(ws, std::move(status));
      if (!sent.ok()) co_return sent;
      last_sent = LastSent{now, at};
      continue;
    }
    if (std::holds_alternative<PingTick>(event)) {
      std::string empty;
      auto sent = co_await ws.send_ping(std::move(empty));
      if (!sent.ok()) co_return sent;
      continue;
    }
    net::WsItem& item = std::get<net::WsItem>(event);
    switch (item.kind) {
      case net::WsItem::Kind::Text: {
        auto handled = co_await handle_text(core, ws, item.data);
        if (!handled.ok()) co_return handled;
        break;
      }
      case net::WsItem::Kind::Binary:
      case net::WsItem::Kind::Ping:
      case net::WsItem::Kind::Pong: break;
      case net::WsItem::Kind::Close:
      case net::WsItem::Kind::End: co_return success();
      case net::WsItem::Kind::Error: co_return fail(item.data);
    }
  }
}

// Failure texts of some clients carry the URL, and with it the token.
std::string without_secret(std::string text, const std::string& url, const std::string& token) {
  auto replace_all = [&](const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
      text.replace(at, what.size(), with);
  };
  replace_all(url, net::without_query(url));
  replace_all(net::form_urlencode(token), "***");
  replace_all(token, "***");
  return text;
}

rt::Task<void> loop_body(std::shared_ptr<Core> core, std::shared_ptr<net::WebSocketConnector> connector,
                         RealtimeTimings t) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  auto sleep_for = [&](Duration d) {
    pause.expires_after(d);
    return pause.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  Duration backoff = t.backoff_first;
  for (;;) {
    std::optional<std::string> token = stored_token(*core);
    if (!token) {
      auto wait = sleep_for(t.token_wait);
      co_await std::move(wait);
      continue;
    }
    std::optional<std::string> url = realtime_url(core->api_base, *token);
    if (!url) {
      log_line("[ws] connexion impossible : chemin d'API valide");
    } else {
      auto attempt = co_await connector->connect(*url);
      if (auto* refused = std::get_if<net::WsConnectError>(&attempt)) {
        if (refused->http_status == 401) {
          api::on_token_refused(*core, token);
        } else {
          log_line("[ws] connexion impossible : " + without_secret(refused->text, *url, *token));
        }
      } else {
        std::unique_ptr<net::WebSocket> ws = std::move(std::get<std::unique_ptr<net::WebSocket>>(attempt));
        backoff = t.backoff_first;
        write_state(*core, [](AppState& s) { s.online = true; });
        log_line("[ws] connecté");

        auto box = std::make_shared<Mailbox>(ex);
        Result<void> ended = co_await session_body(*core, *ws, t, box);
        box->close();
        ws.reset();  // a pending read ends with the connection

        if (!ended.ok()) log_line("[ws] liaison interrompue : " + without_secret(ended.error(), *url, *token));
        write_state(*core, [](AppState& s) { s.online = false; });
      }
    }
    token.reset();
    auto wait = sleep_for(backoff);
    co_await std::move(wait);
    backoff = next_backoff(backoff, t.backoff_max);
  }
}

}  // namespace

rt::Task<Result<void>> run_session(Core& core, net::WebSocket& ws, RealtimeTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  auto box = std::make_shared<Mailbox>(ex);
  Result<void> ended = co_await session_body(core, ws, timings, box);
  box->close();
  co_return ended;
}

rt::Task<void> realtime_loop(std::shared_ptr<Core> core, std::shared_ptr<net::WebSocketConnector> connector,
                             RealtimeTimings timings) {
  // The session's reader, timers and loop share one strand, so the mailbox
  // and the timers are never touched from two threads at once.
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  co_await asio::co_spawn(strand, loop_body(std::move(core), std::move(connector), timings), asio::use_awaitable);
}

}  // namespace qmr::realtime
