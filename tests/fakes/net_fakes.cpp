/*
 * Plays the network for the tests: HTTP answers come from a queue or a handler, and WebSocket
 * connections from a script of attempts. Test threads fill these under a mutex while coroutines
 * take from them. Each socket shares a state block with the test; whoever changes something a
 * coroutine may be waiting for does so under the block's mutex, unlocks, then raises the matching
 * signal, and the coroutine checks the state again in a loop. The remaining helpers build a Core
 * on these fakes, run a task on its own thread and poll for a result.
 */
#include "fakes/net_fakes.hpp"

#include <unistd.h>

namespace qmr::test {

rt::Task<Result<net::HttpResponse>> FakeHttpClient::send(net::HttpRequest request) {
  Handler h;
  std::optional<Result<net::HttpResponse>> answer;
  {
    // The lock covers only the bookkeeping. The handler runs on a copy after the unlock, so it may
    // itself call queue(), set_handler() or count() without deadlocking on this non-recursive
    // mutex.
    std::lock_guard l(mutex_);
    requests_.push_back(request);
    // Queued answers win over the handler and are used once each, in the order queued. With two
    // queued, the third request is the first to reach the handler.
    if (!queued_.empty()) {
      answer.emplace(std::move(queued_.front()));
      queued_.pop_front();
    } else {
      h = handler_;
    }
  }
  if (answer) co_return std::move(*answer);
  if (h) co_return h(request);
  co_return fail("error sending request for url (" + request.url + ")");
}

rt::Task<Result<net::HttpResponse>> FakeHttpClient::download(net::HttpRequest request, int fd,
                                                             net::DownloadLimits) {
  auto answer = co_await send(std::move(request));
  // Failures and statuses outside 200 to 299 go back untouched with nothing written to `fd`, so a
  // 404 keeps its body for the caller to read.
  if (!answer.ok() || answer.value().status < 200 || answer.value().status > 299) co_return answer;
  net::HttpResponse r = std::move(answer).value();
  // A single write, where a short count is treated like an error: 4 bytes written of 10 sets
  // body_error. The answer still carries its 2xx status, and the body is cleared either way
  // because it belongs in the file.
  if (::write(fd, r.body.data(), r.body.size()) != static_cast<ssize_t>(r.body.size()))
    r.body_error = "error writing response body";
  r.body.clear();
  co_return r;
}

void FakeHttpClient::set_handler(Handler h) {
  std::lock_guard l(mutex_);
  handler_ = std::move(h);
}

void FakeHttpClient::queue(Result<net::HttpResponse> answer) {
  std::lock_guard l(mutex_);
  queued_.push_back(std::move(answer));
}

std::vector<net::HttpRequest> FakeHttpClient::requests() const {
  std::lock_guard l(mutex_);
  return requests_;
}

std::size_t FakeHttpClient::count() const {
  std::lock_guard l(mutex_);
  return requests_.size();
}

net::HttpResponse http_answer(std::uint16_t status, std::string body) {
  net::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeWebSocket::~FakeWebSocket() {
  {
    // `dropped` must be set before the signals are raised, otherwise a woken receive() or send
    // would find nothing changed and wait again.
    std::lock_guard l(shared_->mutex);
    shared_->dropped = true;
  }
  shared_->arrived.raise();
  shared_->sends_released.raise();
}

rt::Task<net::WsItem> FakeWebSocket::receive() {
  // Like the real client, a pending read ends when the connection is
  // dropped; the state is held here because `this` may be gone by then.
  auto sh = shared_;
  for (;;) {
    {
      std::lock_guard l(sh->mutex);
      // Looked at before `dropped`, so items pushed before the drop are still handed out, and End
      // comes only once the queue is empty.
      if (!sh->incoming.empty()) {
        net::WsItem item = std::move(sh->incoming.front());
        sh->incoming.pop_front();
        ++sh->received;
        co_return item;
      }
      if (sh->dropped) co_return net::WsItem{net::WsItem::Kind::End, {}};
    }
    // Waits with the mutex released; push_incoming() needs it to add the item that ends this wait.
    co_await sh->arrived.wait();
  }
}

rt::Task<Result<void>> FakeWebSocket::record(std::string what) {
  auto sh = shared_;
  for (;;) {
    {
      std::lock_guard l(sh->mutex);
      // The limit is compared with the sends already recorded: with hold_sends_after at 2, two go
      // through and the third parks. A drop also lifts the hold, so that no send stays parked on a
      // dead connection.
      const bool held =
          sh->hold_sends_after >= 0 && static_cast<int>(sh->sent.size()) >= sh->hold_sends_after && !sh->dropped;
      if (!held) {
        // Checked after the hold, so a send can park first and fail once released. Failed sends
        // are not recorded, so the count stays at the limit and later sends fail too.
        if (sh->fail_sends_after >= 0 && static_cast<int>(sh->sent.size()) >= sh->fail_sends_after)
          co_return fail(sh->send_error);
        sh->sent.push_back(std::move(what));
        co_return success();
      }
      ++sh->sends_parked;
    }
    co_await sh->sends_released.wait();
  }
}

rt::Task<Result<void>> FakeWebSocket::send_text(std::string text) { co_return co_await record(std::move(text)); }

rt::Task<Result<void>> FakeWebSocket::send_ping(std::string payload) {
  std::string what = "<ping>" + payload;
  co_return co_await record(std::move(what));
}

void FakeWebSocket::end_when_silent(std::chrono::steady_clock::duration limit) {
  std::lock_guard l(shared_->mutex);
  // Only remembers the limit for the test to inspect. No timer runs, so a test that wants the
  // connection to end must push the End item itself.
  shared_->silence_limit = limit;
}

rt::Task<std::variant<std::unique_ptr<net::WebSocket>, net::WsConnectError>> FakeWebSocketConnector::connect(
    std::string url) {
  Attempt a;
  {
    std::lock_guard l(mutex_);
    // Recorded before the outcome is chosen, so refused attempts count in urls() and attempts()
    // too.
    urls_.push_back(url);
    if (script_.empty()) {
      a.error = net::WsConnectError{std::nullopt, "connexion refusée"};
    } else {
      a = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (a.error) co_return *a.error;
  co_return std::unique_ptr<net::WebSocket>(std::make_unique<FakeWebSocket>(a.socket));
}

std::shared_ptr<FakeWebSocket::Shared> FakeWebSocketConnector::accept_next() {
  // The state exists before any connect(), so a test can push items or set the send limits in
  // advance.
  auto s = std::make_shared<FakeWebSocket::Shared>();
  std::lock_guard l(mutex_);
  script_.push_back({std::nullopt, s});
  return s;
}

void FakeWebSocketConnector::refuse_next(std::optional<std::uint16_t> status, std::string text) {
  std::lock_guard l(mutex_);
  script_.push_back({net::WsConnectError{status, std::move(text)}, nullptr});
}

std::vector<std::string> FakeWebSocketConnector::urls() const {
  std::lock_guard l(mutex_);
  return urls_;
}

std::size_t FakeWebSocketConnector::attempts() const {
  std::lock_guard l(mutex_);
  return urls_.size();
}

void push_incoming(FakeWebSocket::Shared& s, net::WsItem item) {
  {
    std::lock_guard l(s.mutex);
    s.incoming.push_back(std::move(item));
  }
  s.arrived.raise();
}

void release_sends(FakeWebSocket::Shared& s) {
  {
    std::lock_guard l(s.mutex);
    s.hold_sends_after = -1;
  }
  s.sends_released.raise();
}

std::vector<std::string> sent_texts(FakeWebSocket::Shared& s) {
  std::lock_guard l(s.mutex);
  return s.sent;
}

LinkFixture::LinkFixture(Stored stored, AppState first, std::string api_base) {
  // The fixture keeps pointers to the same fakes it puts into the config, which is how a test
  // steers and inspects what the Core uses.
  CoreConfig c;
  c.app = app;
  c.api_base = std::move(api_base);
  c.http = http;
  c.store_path = dir.path() / "state.json";
  c.clock = clock;
  c.session = session;
  c.first_state = std::move(first);
  c.stored = std::move(stored);
  core = std::make_shared<Core>(std::move(c));
}

Background::Background(rt::Task<void> task, std::vector<WakeSignal*> pokes)
    : io_(&kept_io_context()), pokes_(std::move(pokes)) {
  // The task is spawned before the thread starts, because run() returns at once on an io_context
  // that has no work.
  boost::asio::co_spawn(*io_, std::move(task), rt::on_task_end);
  thread_ = std::thread([io = io_] { io->run(); });
}

Background::~Background() {
  // The order matters: stop, then join so that no handler is still running, and only then raise
  // the signals. The signals in `pokes_` are borrowed and must outlive this object. A task that
  // blocks its thread would make the join hang.
  io_->stop();
  thread_.join();
  for (WakeSignal* s : pokes_) s->raise();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The predicate is tried before the clock is read, so it runs at least once even with a zero
  // limit.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qmr::test
