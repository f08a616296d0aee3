// Fakes of the HTTP client and the WebSocket connector, driven by the tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/core.hpp"
#include "fakes/test_support.hpp"

#include "platform/net/http_client.hpp"
#include "platform/net/websocket.hpp"
#include "support/wake_signal.hpp"

namespace qmr::test {

// Answers each request through `handler` (or the queued answers first) and
// records every request.
class FakeHttpClient : public net::HttpClient {
 public:
  using Handler = std::function<Result<net::HttpResponse>(const net::HttpRequest&)>;

  rt::Task<Result<net::HttpResponse>> send(net::HttpRequest request) override;
  // The answer of send(), its 2xx body written to `fd`.
  rt::Task<Result<net::HttpResponse>> download(net::HttpRequest request, int fd, net::DownloadLimits limits) override;

  void set_handler(Handler h);
  void queue(Result<net::HttpResponse> answer);
  std::vector<net::HttpRequest> requests() const;
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::deque<Result<net::HttpResponse>> queued_;
  std::vector<net::HttpRequest> requests_;
};

net::HttpResponse http_answer(std::uint16_t status, std::string body = {});

// One scripted connection: the test pushes incoming items and reads what the
// agent sent.
class FakeWebSocket : public net::WebSocket {
 public:
  struct Shared {
    std::mutex mutex;
    std::deque<net::WsItem> incoming;
    std::vector<std::string> sent;  // texts; pings are recorded as "<ping>"
    int fail_sends_after = -1;      // sends after this many fail (-1: never)
    int hold_sends_after = -1;      // sends after this many wait until release_sends() (-1: never)
    std::string send_error = "connexion fermée";
    bool dropped = false;
    std::size_t received = 0;  // items handed out by receive()
    std::size_t sends_parked = 0;  // times a send began to wait for release_sends()
    std::optional<std::chrono::steady_clock::duration> silence_limit;  // as asked by end_when_silent()
    WakeSignal arrived;
    WakeSignal sends_released;
  };

  explicit FakeWebSocket(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~FakeWebSocket() override;
  rt::Task<net::WsItem> receive() override;
  rt::Task<Result<void>> send_text(std::string text) override;
  rt::Task<Result<void>> send_ping(std::string payload) override;
  rt::Task<void> close() override { co_return; }
  void end_when_silent(std::chrono::steady_clock::duration limit) override;

 private:
  rt::Task<Result<void>> record(std::string what);
  std::shared_ptr<Shared> shared_;
};

class FakeWebSocketConnector : public net::WebSocketConnector {
 public:
  // What the next attempts get: a connection (success) or a failure. Once
  // the script is used up, attempts fail with "connexion refusée".
  struct Attempt {
    std::optional<net::WsConnectError> error;
    std::shared_ptr<FakeWebSocket::Shared> socket;
  };

  rt::Task<std::variant<std::unique_ptr<net::WebSocket>, net::WsConnectError>> connect(std::string url) override;

  // Adds a successful attempt and returns its connection's shared state.
  std::shared_ptr<FakeWebSocket::Shared> accept_next();
  void refuse_next(std::optional<std::uint16_t> status, std::string text);
  std::vector<std::string> urls() const;
  std::size_t attempts() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Attempt> script_;
  std::vector<std::string> urls_;
};

// Pushes an item into a connection from any thread.
void push_incoming(FakeWebSocket::Shared& s, net::WsItem item);
// Lets held sends go out, and every later one.
void release_sends(FakeWebSocket::Shared& s);
std::vector<std::string> sent_texts(FakeWebSocket::Shared& s);

// A Core whose HTTP client is a FakeHttpClient.
struct LinkFixture {
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  std::shared_ptr<FakeSessionControl> session = std::make_shared<FakeSessionControl>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  TempDir dir;
  std::shared_ptr<Core> core;

  explicit LinkFixture(Stored stored = {}, AppState first = {}, std::string api_base = "https://api.quillmere.test/");
};

// Runs one task to its end on a private io_context.
template <class T>
T run_task(rt::Task<T> task) {
  boost::asio::io_context& io = kept_io_context();
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&]() -> rt::Task<void> {
        T value = co_await std::move(task);
        out.emplace(std::move(value));
      },
      rt::on_task_end);
  io.run();
  return std::move(*out);
}

// Runs a never-ending task on a private io_context and thread until destroyed.
// The agent's tasks are never torn down; neither are these: at the end the
// io_context is stopped and kept, with the suspended task, until the process
// exits. `pokes` are raised after the stop so that waits parked in those
// signals move into the kept io_context.
class Background {
 public:
  explicit Background(rt::Task<void> task, std::vector<WakeSignal*> pokes = {});
  ~Background();

 private:
  boost::asio::io_context* io_;
  std::thread thread_;
  std::vector<WakeSignal*> pokes_;
};

// Polls `pred` until it holds or a generous limit passes; the limit only
// keeps a broken test from hanging.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qmr::test
