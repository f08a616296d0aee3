// The process runner against fake tools on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/system_tools.hpp"
#include "fakes/test_support.hpp"
#include "platform/system/process.hpp"

namespace qmr::sys {
namespace {

using test::ScopedEnv;
using test::write_tool;

// The fake directory comes first in PATH, so a fake wins over a real program of the same name,
// while the system directories stay reachable for the tools under test.
class RunProcess : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path bin = dir.path() / "bin";
  ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
};

// Each piece ends at a NUL, so two NULs in a row give an empty string, and bytes after the last
// NUL are dropped. The bytes "a\0\0" become {"a", ""}.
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
  // The fake ends each argument with a NUL, the one byte an argument cannot contain. A newline
  // would not do as a separator, since one of the arguments holds a newline itself.
  write_tool(bin, "qmr-echo-args", R"(for a in "$@"; do printf '%s\0' "$a"; done)");
  // Quotes, expansions, a glob, a pipe, an empty string and printf directives are all here: a
  // shell or a format string in between would change at least one of them.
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
  // Both streams carry zero bytes, so stderr mixed into the result would show in the size, up to
  // 8000000, and not in the content.
  EXPECT_EQ(r.stdout_bytes.size(), 5000000u);
  EXPECT_EQ(r.stdout_bytes.find_first_not_of('\0'), std::string::npos);
}

TEST_F(RunProcess, StdinIsEmptyStderrDiscardedExitStatusIgnored) {
  // wc reads until end of file, so "in=0" proves that standard input is empty and closed; an
  // inherited terminal would leave the tool waiting. The exit status 3 must not turn started into
  // false.
  write_tool(bin, "qmr-stdin", "n=$(/usr/bin/wc -c)\necho \"in=$n\"\necho 'to stderr' >&2\nexit 3");
  ProcessOutput r = run_process("qmr-stdin", {"a"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.stdout_bytes, "in=0\n");
}

TEST_F(RunProcess, BinaryOutputIsKeptByteForByte) {
  write_tool(bin, "qmr-bytes", R"(printf 'a\000b\377\r\n')");
  ProcessOutput r = run_process("qmr-bytes", {"x"});
  ASSERT_TRUE(r.started);
  // The length is given because the literal contains a NUL: a, NUL, b, 0xff, CR and LF make 6
  // bytes. A text conversion or a C string on the way would lose some of them.
  EXPECT_EQ(r.stdout_bytes, std::string("a\0b\xff\r\n", 6));
}

TEST_F(RunProcess, ProgramsThatCannotStartAreReportedAsNotStarted) {
  write_tool(bin, "qmr-not-executable", "echo hi", /*executable=*/false);
  std::filesystem::create_directories(bin / "qmr-a-directory");
  // The tool is first written as an executable file, and truncating it keeps its mode. It
  // therefore looks runnable to a search, and the failure appears only when the kernel looks for
  // the interpreter.
  write_tool(bin, "qmr-bad-interpreter", "");
  {
    std::ofstream(bin / "qmr-bad-interpreter", std::ios::trunc) << "#!/nonexistent/interpreter\n";
  }
  // Absent, without the execute bit, a directory, a broken script and an empty name: callers see
  // the same result for all five, with no output.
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
  // waitpid for any child returns 0 if one still runs and its pid if one has ended unreaped. Only
  // -1 with ECHILD means that none is left, and errno is cleared first so that the code comes from
  // this call.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The monitor asks for tools that are not there every few seconds: the search
// through PATH happens once, not at every call.
class FindTools : public ::testing::Test {
 protected:
  // Twelve directories make the cost of a search countable: a tool in dirs[n] is found after n + 1
  // probes, an absent one after 12. PATH can be set only once the string is complete, hence the
  // optional member.
  FindTools() {
    std::string path;
    for (int i = 0; i < 12; ++i) {
      dirs.push_back(dir.path() / ("d" + std::to_string(i)));
      std::filesystem::create_directories(dirs.back());
      path += (i ? ":" : "") + dirs.back().string();
    }
    path_env.emplace("PATH", path);
  }
  // The finder shares the fixture's clock and counts probes through the captured this, so it must
  // not outlive the fixture.
  ToolFinder finder() {
    ToolFinder::Options o;
    o.clock = clock;
    o.is_executable = [this](const std::string& p) {
      ++probes;
      struct stat st {};
      // access() with X_OK also succeeds on a directory that can be entered, so the regular file
      // check is what rules directories out.
      return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    return ToolFinder(o);
  }

  test::TempDir dir;
  std::vector<std::filesystem::path> dirs;
  std::optional<ScopedEnv> path_env;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  int probes = 0;
};

TEST_F(FindTools, AnAbsentToolIsSearchedForOnceUntilTheRecheck) {
  ToolFinder tools = finder();
  EXPECT_FALSE(run_process(tools, "pmset", {"-g", "batt"}).started);
  // One probe for each directory. The five calls that follow must answer from the remembered miss
  // and add none.
  EXPECT_EQ(probes, 12);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(run_process(tools, "pmset", {"-g", "batt"}).started);
  EXPECT_EQ(probes, 12);

  // Installed meanwhile: seen at the recheck, not before.
  write_tool(dirs[4], "pmset", "echo batt");
  // Nine minutes after the search the miss still holds; the further minute makes ten and triggers
  // the recheck.
  clock->advance(std::chrono::minutes(9));
  EXPECT_FALSE(run_process(tools, "pmset", {}).started);
  EXPECT_EQ(probes, 12);
  clock->advance(std::chrono::minutes(1));
  EXPECT_EQ(run_process(tools, "pmset", {}).stdout_bytes, "batt\n");
  // The recheck stops at dirs[4], the fifth directory, hence 5 more probes. The hit is then
  // remembered too, and the next call adds nothing.
  EXPECT_EQ(probes, 12 + 5);
  EXPECT_EQ(run_process(tools, "pmset", {}).stdout_bytes, "batt\n");
  EXPECT_EQ(probes, 12 + 5);
}

TEST_F(FindTools, ANewPathOrAToolThatFailsToStartIsSearchedAgain) {
  ToolFinder tools = finder();
  write_tool(dirs[0], "scutil", "echo one");
  EXPECT_EQ(run_process(tools, "scutil", {}).stdout_bytes, "one\n");
  EXPECT_EQ(probes, 1);

  // Removed: the start fails, and the next call searches again.
  std::filesystem::remove(dirs[0] / "scutil");
  write_tool(dirs[7], "scutil", "echo two");
  // The remembered path no longer exists, so this start fails without a new search, but the
  // failure makes the finder forget the path.
  EXPECT_FALSE(run_process(tools, "scutil", {}).started);
  EXPECT_EQ(run_process(tools, "scutil", {}).stdout_bytes, "two\n");
  // The renewed search goes from dirs[0] to dirs[7], which is 8 probes on top of the first one.
  EXPECT_EQ(probes, 1 + 8);

  // A changed PATH makes the remembered result void, although the tool in dirs[7] is still there:
  // dirs[11] and dirs[7] are probed, 2 more.
  ScopedEnv other("PATH", dirs[11].string() + ":" + dirs[7].string());
  EXPECT_EQ(run_process(tools, "scutil", {}).stdout_bytes, "two\n");
  EXPECT_EQ(probes, 1 + 8 + 2);
}

TEST_F(FindTools, SearchRules) {
  ToolFinder tools = finder();
  // The copy without the execute bit comes earlier in PATH and must be passed over, and the copy
  // in dirs[5] must lose to the one in dirs[3].
  write_tool(dirs[2], "qmr-tool", "echo 2", /*executable=*/false);
  write_tool(dirs[3], "qmr-tool", "echo 3");
  write_tool(dirs[5], "qmr-tool", "echo 5");
  std::filesystem::create_directories(dirs[1] / "qmr-dir-first");
  write_tool(dirs[6], "qmr-dir-first", "echo 6");
  EXPECT_EQ(tools.find("qmr-tool"), (dirs[3] / "qmr-tool").string()) << "the first executable one";
  EXPECT_EQ(tools.find("qmr-dir-first"), (dirs[6] / "qmr-dir-first").string()) << "directories are skipped";
  EXPECT_EQ(tools.find((dirs[5] / "qmr-tool").string()), (dirs[5] / "qmr-tool").string()) << "a path is taken as it is";
  EXPECT_EQ(tools.find(""), std::nullopt);
  {
    // An empty entry is the current directory.
    ScopedEnv path("PATH", dirs[0].string() + "::" + dirs[8].string());
    // dirs[9] is in neither named entry of this PATH, so the tool can be found only through the
    // empty one.
    write_tool(dirs[9], "qmr-here", "echo here");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dirs[9]);
    EXPECT_EQ(tools.find("qmr-here"), "./qmr-here");
    // The working directory belongs to the whole process and must be put back before other tests
    // run.
    std::filesystem::current_path(cwd);
  }
}

}  // namespace
}  // namespace qmr::sys
