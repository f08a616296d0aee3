// The process runner against fake tools on PATH.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/system_tools.hpp"
#include "fakes/test_support.hpp"
#include "platform/system/process.hpp"

namespace qmr::sys {
namespace {

using test::ScopedEnv;
using test::write_tool;

class RunProcess : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path bin = dir.path() / "bin";
  ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
};

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST_F(RunProcess, ArgumentsArriveVerbatimWithoutAShell) {
  write_tool(bin, "qmr-echo-args", R"(for a in "$@"; do printf '%s\0' "$a"; done)");
  const std::vector<std::string> args = {
      "plain",      "with space", "double\"quote", "single'quote", "$HOME",  "*",
      "back\\slash", "semi;colon", "new\nline",     "",             "--",     "é ü 日本",
      "`id`",       "a|b > c",    "trailing ",     " leading",     "%s %n",
  };
  ProcessOutput r = run_process("qmr-echo-args", args);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(split_nul(r.stdout_bytes), args);
}

TEST_F(RunProcess, CapturesLargeOutputWhileStderrIsBusy) {
  // Far more than a pipe holds, on both streams: the runner must read while
  // the tool writes and must not let stderr block it.
  write_tool(bin, "qmr-big", "/usr/bin/head -c 3000000 /dev/zero >&2\n/usr/bin/head -c 5000000 /dev/zero");
  ProcessOutput r = run_process("qmr-big", {"x"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.stdout_bytes.size(), 5000000u);
  EXPECT_EQ(r.stdout_bytes.find_first_not_of('\0'), std::string::npos);
}

TEST_F(RunProcess, StdinIsEmptyStderrDiscardedExitStatusIgnored) {
  write_tool(bin, "qmr-stdin", "n=$(/usr/bin/wc -c)\necho \"in=$n\"\necho 'to stderr' >&2\nexit 3");
  ProcessOutput r = run_process("qmr-stdin", {"a"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.stdout_bytes, "in=0\n");
}

TEST_F(RunProcess, BinaryOutputIsKeptByteForByte) {
  write_tool(bin, "qmr-bytes", R"(printf 'a\000b\377\r\n')");
  ProcessOutput r = run_process("qmr-bytes", {"x"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.stdout_bytes, std::string("a\0b\xff\r\n", 6));
}

TEST_F(RunProcess, ProgramsThatCannotStartAreReportedAsNotStarted) {
  write_tool(bin, "qmr-not-executable", "echo hi", /*executable=*/false);
  std::filesystem::create_directories(bin / "qmr-a-directory");
  write_tool(bin, "qmr-bad-interpreter", "");
  {
    std::ofstream(bin / "qmr-bad-interpreter", std::ios::trunc) << "#!/nonexistent/interpreter\n";
  }
  for (const char* program : {"qmr-no-such-tool", "qmr-not-executable", "qmr-a-directory", "qmr-bad-interpreter", ""}) {
    SCOPED_TRACE(program);
    ProcessOutput r = run_process(program, {"x"});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.stdout_bytes, "");
  }
}

TEST_F(RunProcess, LeavesNoChildBehind) {
  write_tool(bin, "qmr-quick", "echo ok");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(run_process("qmr-quick", {}).stdout_bytes, "ok\n");
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace qmr::sys
