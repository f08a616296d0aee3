#include <gtest/gtest.h>


#include "core/monitor.hpp"
#include "fakes/system_tools.hpp"
#include "fakes/test_support.hpp"

namespace qmr {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs the monitor with a 10 ms period while the test changes what the
// fake pmset and the fake session report.
class MonitorTest : public ::testing::Test {
 protected:
  // The loop outlives the test and reads PATH from another thread whenever it
  // starts pmset: PATH is set once here and never restored, so that no
  // setenv can race with it.
  MonitorTest() {
    ::setenv("PATH", tools_.path().string().c_str(), 1);
    set_pmset("Now drawing from 'AC Power'\n");
    test::write_tool(tools_.path(), "pmset", "exec /bin/cat '" + (tools_.path() / "pmset.out").string() + "'");
  }

  void set_pmset(const std::string& out) {
    const auto data = tools_.path() / "pmset.out";
    std::ofstream(data.string() + ".tmp") << out;
    std::filesystem::rename(data.string() + ".tmp", data);
  }

  void start(AppState first) {
    keep_.push_back(std::make_unique<test::CoreFixture>(std::move(first)));
    fixture_ = keep_.back().get();
    // On the process's runtime: the loop never ends, and work it has on the
    // blocking pool must find its executor alive whenever it completes.
    rt::spawn(monitor_loop(fixture_->core, MonitorTimings{10ms}));
  }

  // Waits (bounded) until `n` emits were seen.
  bool wait_emits(size_t n) {
    return test::wait_until([&] { return fixture_->app->count() >= n; }, 5s);
  }

  static inline test::TempDir& tools_ = *new test::TempDir();  // kept to the end, like the loop
  // Kept alive with the loop, which goes on after the test.
  static inline std::vector<std::unique_ptr<test::CoreFixture>> keep_;
  test::CoreFixture* fixture_ = nullptr;
};

TEST_F(MonitorTest, PublishesTheModelOnceThenOnlyChanges) {
  AppState first;
  first.local.model = "Mac";  // the model is published even when it equals the shown one
  first.power.on_mains = true;
  start(first);
  ASSERT_TRUE(wait_emits(1));
  EXPECT_NE(fixture_->app->payloads()[0].find("\"model\":\"Mac\""), std::string::npos);

  // Several cycles with nothing changed emit nothing more.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(fixture_->app->count(), 1u);

  // Only the battery changes: all three are written, one emit.
  set_pmset("Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t42%;\n");
  ASSERT_TRUE(wait_emits(2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fixture_->app->count(), 2u);
  auto s = snapshot(*fixture_->core);
  EXPECT_EQ(s.power.battery, 42);
  EXPECT_TRUE(s.power.on_mains);
  EXPECT_FALSE(s.session_locked);

  // The session reported locked: published, then unlocked again.
  fixture_->session->locked_answer = 1;
  ASSERT_TRUE(wait_emits(3));
  EXPECT_TRUE(snapshot(*fixture_->core).session_locked);
  fixture_->session->locked_answer = 0;
  ASSERT_TRUE(wait_emits(4));
  EXPECT_FALSE(snapshot(*fixture_->core).session_locked);
}

}  // namespace
}  // namespace qmr
