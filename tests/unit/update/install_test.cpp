/*
 * Exercises the replacement of an installed executable with new bytes, on real files in temporary
 * directories. Each test writes an old file, calls install_executable() and then looks at the
 * contents, the mode and the number of entries in the directory. Success must put a new file in
 * place of the old one without touching the old inode; failure must leave the old contents and no
 * temporary file. The error text is compared by its prefix only, since the reason after it varies.
 */
#include "platform/update/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fakes/test_support.hpp"

namespace qmr::update {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The count takes in hidden names too, so a leftover temporary file shows up whatever it is
// called.
size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(InstallExecutable, ReplacesTheFileAtomicallyAndMakesItExecutable) {
  test::TempDir dir;
  const fs::path exe = dir.path() / "quillmere-agent";
  write_file(exe, "old");
  ::chmod(exe.c_str(), 0700);
  // The explicit length keeps the bytes after the NUL: 3 + 1 + 6 = 10. The old file had mode 0700,
  // so the 0755 found below cannot have been carried over from it.
  ASSERT_TRUE(install_executable(exe, std::string("new\0binary", 10)).ok());
  EXPECT_EQ(slurp(exe), std::string("new\0binary", 10));
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file left behind";
}

TEST(InstallExecutable, KeepsARunningProcessesFileIntact) {
  // The old inode stays readable by whoever has it open (the running agent).
  test::TempDir dir;
  const fs::path exe = dir.path() / "quillmere-agent";
  write_file(exe, "old contents");
  // Opened before the installation, this stream stays tied to the old inode. Writing into the
  // existing file would make it read the new contents, whereas renaming a new file over the name
  // leaves it alone.
  std::ifstream held(exe, std::ios::binary);
  ASSERT_TRUE(install_executable(exe, "new contents").ok());
  std::stringstream s;
  s << held.rdbuf();
  EXPECT_EQ(s.str(), "old contents");
  EXPECT_EQ(slurp(exe), "new contents");
}

TEST(InstallExecutable, FailureLeavesTheInstalledAgentUnchanged) {
  test::TempDir dir;
  const fs::path exe = dir.path() / "quillmere-agent";
  write_file(exe, "old");

  auto missing_dir = install_executable(dir.path() / "gone" / "quillmere-agent", "new");
  ASSERT_FALSE(missing_dir.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(missing_dir.error().rfind("installation impossible : ", 0), 0u) << missing_dir.error();

  // The target's place is taken by a directory: the rename fails after the write.
  const fs::path blocked = dir.path() / "blocked";
  // A file cannot be renamed over a directory, so the failure comes at the last step, when the
  // temporary file already exists and has to be removed again.
  fs::create_directories(blocked / "inside");
  auto not_a_file = install_executable(blocked, "new");
  ASSERT_FALSE(not_a_file.ok());
  EXPECT_TRUE(fs::is_directory(blocked));

  EXPECT_FALSE(install_executable("relative/quillmere-agent", "new").ok());
  EXPECT_EQ(slurp(exe), "old");
  // The two entries are the agent and the blocked directory.
  EXPECT_EQ(entries(dir.path()), 2u) << "no temporary file left behind";
}

TEST(InstallExecutable, DirectoryTheUserCannotWriteFails) {
  test::TempDir dir;
  const fs::path exe = dir.path() / "quillmere-agent";
  write_file(exe, "old");
  ::chmod(dir.path().c_str(), 0555);
  int outcome = -1;
  // Creating and renaming files needs write permission on the directory, which mode 0555 takes
  // away, but root is not bound by it. The test process keeps its own rights, so the root case
  // runs in a child that gives them up.
  if (::geteuid() != 0) {
    auto r = install_executable(exe, "new");
    outcome = r.ok() ? 0 : (r.error().rfind("installation impossible : ", 0) == 0 ? 1 : 3);
  } else {
    // root writes anywhere: try as an ordinary user in a child.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group has to change first: once the user id is dropped, the process may no longer
      // change its group. _exit ends the child without running the test framework's teardown a
      // second time.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      auto r = install_executable(exe, "new");
      ::_exit(r.ok() ? 0 : (r.error().rfind("installation impossible : ", 0) == 0 ? 1 : 3));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The child's exit code uses the same numbers as the direct branch, so one check below serves
    // both.
    outcome = WEXITSTATUS(status);
  }
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(outcome, 1) << "0: installed, 2: could not drop privileges, 3: other error";
  EXPECT_EQ(slurp(exe), "old");
  EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
}  // namespace qmr::update
