/*
 * Runs the updater loop without real waiting and checks its timing, log lines and restarts. A loop
 * test prepares an UpdateWorld, puts a LoopRun over it, adjusts the fake host or the hooks, calls
 * run and only then reads the recorded waits, counters and log. The host and the sleep callback
 * work on the same world, so a hook can change what the server answers between two cycles. The
 * last test covers the relaunch flag on its own.
 */
#include "updater/updater_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>

#include "fakes/update_fakes.hpp"
#include "platform/update/process_env.hpp"

namespace qmr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::UpdateWorld;

class FakeUpdateHost : public UpdateHost {
 public:
  explicit FakeUpdateHost(UpdateWorld& world) : world_(world) {}

  // The tests read config_calls as the number of cycles begun, since one configuration is expected
  // per check. An empty override leaves the world's value in place.
  update::UpdaterConfig updater_config() override {
    ++config_calls;
    auto c = world_.config(running);
    if (!settings_override.empty()) c.settings_json = settings_override;
    if (!exe_override.empty()) c.executable = exe_override;
    return c;
  }
  // Answers are used up in order. With none left the window counts as hidden, so a test that sets
  // no answers lets a pending restart go ahead at the first query.
  rt::Task<WindowVisibility> main_window_visibility() override {
    ++visibility_queries;
    if (answers.empty()) co_return WindowVisibility::hidden;
    auto a = answers.front();
    answers.pop_front();
    co_return a;
  }
  // The flag is read before on_restart runs, so the recorded value is the one the relaunched
  // process would find.
  void restart() override {
    ++restarts;
    relaunch_flag_at_restart = env::get("QMR_RELAUNCH_HIDDEN");
    if (on_restart) on_restart();
  }

  std::string running = "0.1.0";
  std::string settings_override;
  std::filesystem::path exe_override;
  std::deque<WindowVisibility> answers;
  std::function<void()> on_restart;
  int config_calls = 0;
  int visibility_queries = 0;
  int restarts = 0;
  // Stays empty if restart was not called, or if the variable was unset at that moment.
  std::optional<std::string> relaunch_flag_at_restart;

 private:
  UpdateWorld& world_;
};

// Runs the loop on an io_context of its own with a sleep that records each
// wait and returns at once; stops at the restart or after `max_sleeps` waits.
class LoopRun {
 public:
  struct Sleep {
    Duration length;
    size_t requests_before;  // requests the server had seen when the wait began
  };

  LoopRun(UpdateWorld& world, size_t max_sleeps) : world_(world), host(std::make_shared<FakeUpdateHost>(world)) {
    // The hook captures this, so the object must stay where it was built for as long as the loop
    // can run.
    host->on_restart = [this] { io_.stop(); };
    max_sleeps_ = max_sleeps;
  }
  // The flag lives in the process environment and outlasts this object; left there, it would
  // satisfy the next run's check by itself.
  ~LoopRun() { env::remove("QMR_RELAUNCH_HIDDEN"); }

  void run() {
    UpdaterSleep sleep = [this](Duration d) -> rt::Task<void> {
      sleeps.push_back({d, world_.http->request_count()});
      // The hook runs once the wait is recorded and before the loop resumes. Its index counts from
      // zero: 0 is the first minute, 1 the wait after the first cycle.
      if (on_sleep) on_sleep(sleeps.size() - 1);
      if (sleeps.size() >= max_sleeps_) {
        io_.stop();
        // stop() does not interrupt the handler that is running. Without this endless wait the
        // coroutine would return into the loop, which could begin another cycle before run() ends.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);
      }
    };
    asio::co_spawn(io_, updater_loop(host, UpdaterTimings{}, std::move(sleep)), asio::detached);
    io_.run();
  }

  std::vector<Duration> lengths() const {
    std::vector<Duration> out;
    for (const auto& s : sleeps) out.push_back(s.length);
    return out;
  }

 private:
  UpdateWorld& world_;
  asio::io_context& io_ = test::kept_io_context();
  size_t max_sleeps_;

 public:
  std::shared_ptr<FakeUpdateHost> host;
  std::vector<Sleep> sleeps;
  std::function<void(size_t)> on_sleep;
  test::LogCapture log;
};

TEST(UpdaterLoop, NoUpdateIsSilentAndChecksEverySixHoursWithAFreshUpdater) {
  UpdateWorld w;
  w.publish_signed("0.1.0", "same version");
  LoopRun loop(w, 3);
  loop.run();
  // Three waits enclose two cycles: 60 s, a check, 21600 s (six hours), a check, then the third
  // wait, where the limit of 3 ends the run. Hence one request before the second wait and two
  // before the third.
  EXPECT_EQ(loop.lengths(), (std::vector<Duration>{60s, 21600s, 21600s}));
  EXPECT_EQ(loop.sleeps[0].requests_before, 0u) << "nothing asked before the first minute";
  EXPECT_EQ(loop.sleeps[1].requests_before, 1u);
  EXPECT_EQ(loop.sleeps[2].requests_before, 2u);
  EXPECT_EQ(loop.host->config_calls, 2);
  EXPECT_TRUE(loop.log.lines().empty());
  EXPECT_EQ(loop.host->restarts, 0);
}

TEST(UpdaterLoop, EachFailedCycleLogsOneLineAndWaitsSixHours) {
  struct Case {
    const char* name;
    void (*setup)(UpdateWorld&, FakeUpdateHost&);
    bool offered;            // the "installation de la version" line comes first
    const char* error_start;  // the failure line, after "[updater] "
  };
  const Case cases[] = {
      {"bad settings", [](UpdateWorld&, FakeUpdateHost& h) { h.settings_override = R"({"endpoints": []})"; }, false,
       "réglages de mise à jour invalides"},
      {"unreachable endpoint", [](UpdateWorld& w, FakeUpdateHost&) { w.http->refuse(w.endpoint_url()); }, false,
       "description de version injoignable : "},
      {"bad description", [](UpdateWorld& w, FakeUpdateHost&) { w.http->serve(w.endpoint_url(), "{\"version\":"); },
       false, "description de version illisible : "},
      {"failed download",
       [](UpdateWorld& w, FakeUpdateHost&) {
         w.publish_signed("0.1.1", "new agent");
         w.http->refuse(UpdateWorld::kArtifactUrl);
       },
       true, "téléchargement impossible : "},
      {"bad signature", [](UpdateWorld& w, FakeUpdateHost&) { w.publish("0.1.1", "new agent", w.signer.sign("other")); },
       true, "signature invalide"},
      {"install refused",
       [](UpdateWorld& w, FakeUpdateHost& h) {
         w.publish_signed("0.1.1", "new agent");
         // The directory "missing" is not created, so the signed download has nowhere to be
         // installed.
         h.exe_override = w.dir.path() / "missing" / "quillmere-agent";
       },
       true, "installation impossible : "},
  };
  for (const auto& c : cases) {
    UpdateWorld w;
    LoopRun loop(w, 3);
    c.setup(w, *loop.host);
    loop.run();
    EXPECT_EQ(loop.lengths(), (std::vector<Duration>{60s, 21600s, 21600s})) << c.name;
    auto lines = loop.log.lines();
    // Two cycles with one failure line each give 2 lines. When a version is offered, an
    // installation line precedes each failure, which gives 4, with the installation lines at
    // indexes 0 and 2.
    ASSERT_EQ(lines.size(), c.offered ? 4u : 2u) << c.name;  // two cycles
    for (size_t i = 0; i < lines.size(); ++i) {
      if (c.offered && i % 2 == 0) {
        EXPECT_EQ(lines[i], "[updater] installation de la version 0.1.1") << c.name;
      } else {
        EXPECT_EQ(lines[i].rfind(std::string("[updater] ") + c.error_start, 0), 0u) << c.name << ": " << lines[i];
      }
    }
    EXPECT_EQ(w.installed(), "old agent") << c.name;
    EXPECT_EQ(loop.host->restarts, 0) << c.name;
  }
}

TEST(UpdaterLoop, InstallsThenRestartsOnceTheWindowIsHidden) {
  UpdateWorld w;
  w.publish_signed("0.1.1-beta", "new agent");
  LoopRun loop(w, 10);
  // Each visible answer costs one wait of 300 s, and the third answer lets the restart happen.
  // That makes three waits in all, well short of the limit of 10.
  loop.host->answers = {WindowVisibility::visible, WindowVisibility::visible, WindowVisibility::hidden};
  loop.run();
  EXPECT_EQ(w.installed(), "new agent");
  EXPECT_EQ(loop.lengths(), (std::vector<Duration>{60s, 300s, 300s}));
  EXPECT_EQ(loop.host->visibility_queries, 3);
  EXPECT_EQ(loop.host->restarts, 1);
  EXPECT_EQ(loop.host->relaunch_flag_at_restart, "1");
  EXPECT_EQ(loop.log.lines(), (std::vector<std::string>{"[updater] installation de la version 0.1.1-beta"}));
  EXPECT_EQ(loop.host->config_calls, 1) << "no further check after an installation";
}

TEST(UpdaterLoop, RestartsAtOnceWhenTheWindowIsNotShowing) {
  // A missing window and a failed query count like a hidden one: no 300 s wait follows, so the
  // opening minute is the only one recorded.
  for (auto answer : {WindowVisibility::hidden, WindowVisibility::missing, WindowVisibility::query_failed}) {
    UpdateWorld w;
    w.publish_signed("0.2.0", "new agent");
    LoopRun loop(w, 10);
    loop.host->answers = {answer};
    loop.run();
    EXPECT_EQ(loop.lengths(), (std::vector<Duration>{60s}));
    EXPECT_EQ(loop.host->restarts, 1);
    EXPECT_EQ(loop.host->relaunch_flag_at_restart, "1");
  }
}

TEST(UpdaterLoop, AFailedCycleIsRetriedSixHoursLaterWithAFreshUpdater) {
  UpdateWorld w;
  w.http->refuse(w.endpoint_url());
  LoopRun loop(w, 10);
  // The server comes back, with a new key, during the six-hour wait.
  loop.on_sleep = [&](size_t index) {
    // At index 0 the server must still refuse, so that the first cycle fails. The signer is
    // replaced before publishing, so the release carries the new key's signature, which an updater
    // kept from the first cycle would reject.
    if (index != 1) return;
    w.signer = test::TestSigner();
    w.publish_signed("0.1.1", "new agent");
  };
  loop.run();
  EXPECT_EQ(loop.lengths(), (std::vector<Duration>{60s, 21600s}));
  EXPECT_EQ(loop.host->config_calls, 2);
  EXPECT_EQ(w.installed(), "new agent");
  EXPECT_EQ(loop.host->restarts, 1);
  ASSERT_EQ(loop.log.lines().size(), 2u);
  EXPECT_EQ(loop.log.lines()[1], "[updater] installation de la version 0.1.1");
}

TEST(MarkRelaunchHidden, SetsTheFlagInTheAgentsEnvironment) {
  // Clears a value left from elsewhere, so the flag read next can only come from the call.
  env::remove("QMR_RELAUNCH_HIDDEN");
  mark_relaunch_hidden();
  EXPECT_EQ(env::get("QMR_RELAUNCH_HIDDEN"), "1");
  auto all = env::exec_environment();
  // Counting, rather than searching, also catches a duplicate entry in the list.
  EXPECT_EQ(std::count(all.begin(), all.end(), "QMR_RELAUNCH_HIDDEN=1"), 1);
  env::remove("QMR_RELAUNCH_HIDDEN");
  EXPECT_EQ(env::get("QMR_RELAUNCH_HIDDEN"), std::nullopt);
}

}  // namespace
}  // namespace qmr
