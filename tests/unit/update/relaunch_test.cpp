// Forks: keep this suite in an executable of its own, without threads.
#include "platform/update/relaunch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>

#include "platform/update/process_env.hpp"

namespace qmr::update {
namespace {

// The status stays -1 when the child did not exit by itself, for instance after a signal.
struct ChildResult {
  int status = -1;
  std::string out;
};

// Runs `body` in a child whose standard output is captured.
template <class F>
ChildResult in_child(F body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // A body is expected to replace the process or to exit by itself; coming back here gives
    // status 99, which no test takes for success.
    body();
    ::_exit(99);
  }
  ::close(fds[1]);
  ChildResult r;
  char buf[512];
  // The parent has closed its own write end, so read() returns 0 once the child side is closed.
  // Otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(Relaunch, RecordsTheAbsoluteExecutablePath) {
  // The first argument is a bare name, so an absolute path cannot come from argv and has to be
  // taken from the running process.
  const char* argv[] = {"quillmere-agent", "--flag"};
  ASSERT_TRUE(record_launch(2, argv).ok());
  EXPECT_EQ(launched_executable(), std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(launched_executable().is_absolute());
}

TEST(Relaunch, ExecutesWithTheFlagTheAgentsEnvironmentAndNoInheritedDescriptors) {
  auto r = in_child([] {
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: as a library might leave one
    ::setenv("QMR_RELAUNCH_HIDDEN", "0", 1);     // an old value is replaced, not duplicated
    env::set("QMR_OVERLAY_ONLY", "from-the-agent");
    // The script prints four fields and then a line for the descriptor. Counting matches in env
    // shows whether the variable was passed twice, which "$QMR_RELAUNCH_HIDDEN" alone would not
    // reveal.
    const std::string script =
        "printf '%s|%s|%s|' \"$QMR_RELAUNCH_HIDDEN\" \"$QMR_OVERLAY_ONLY\" \"$1\"; "
        "env | grep -c '^QMR_RELAUNCH_HIDDEN='; "
        "if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi";
    // After -c and the script, the second "sh" becomes $0 and "same-argument" becomes $1, so the
    // recorded arguments must be passed on unchanged and in order.
    record_launch("/bin/sh", {"sh", "-c", script, "sh", "same-argument"});
    // On success the shell takes the place of this process and nothing below runs, which is why
    // status 0 is expected and not 99.
    auto failed = relaunch_hidden();
    std::printf("returned: %s\n", failed.ok() ? "ok" : failed.error().c_str());
    std::fflush(stdout);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1|from-the-agent|same-argument|1\nclosed\n");
}

TEST(Relaunch, FailureReturnsItsText) {
  auto r = in_child([] {
    record_launch("/nonexistent/quillmere-agent", {"quillmere-agent"});
    auto failed = relaunch_hidden();
    std::printf("%s", failed.ok() ? "ok" : failed.error().c_str());
    // _exit does not flush stdio, so without this the text would never reach the pipe.
    std::fflush(stdout);
    ::_exit(0);
  });
  // The text in the parentheses is the system's reason, so the comparison stops at the opening
  // one.
  EXPECT_EQ(r.out.rfind("relance impossible : /nonexistent/quillmere-agent (", 0), 0u) << r.out;
}

}  // namespace
}  // namespace qmr::update
