#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "core/stored.hpp"
#include "fakes/test_support.hpp"

namespace qmr {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

const Stored kDefaults{};

struct LoadCase {
  const char* name;
  std::string text;
  Stored expected;
};

TEST(LoadStored, TableOfFiles) {
  const Stored only_skip{std::nullopt, std::nullopt, true, true};
  const Stored full{"c-1", "tok", true, false};
  const Stored id_only{"c-1", std::nullopt, false, true};
  const LoadCase cases[] = {
      {"empty object", "{}", kDefaults},
      {"only skip", R"({"skipBluetoothStep":true})", only_skip},
      {"full", R"({"computerId":"c-1","token":"tok","skipBluetoothStep":true,"menuBarIcon":false})", full},
      {"keys in any order", R"({"menuBarIcon":false,"token":"tok","skipBluetoothStep":true,"computerId":"c-1"})",
       full},
      {"nulls are none", R"({"computerId":null,"token":null})", kDefaults},
      {"unknown nested keys skipped", R"({"x":{"a":[1,{"b":null}]},"computerId":"c-1","y":[[]]})", id_only},
      {"surrounding white space", " \n\t{\"computerId\":\"c-1\"}\r\n ", id_only},
      {"array form, two elements", R"(["c-1",null])", id_only},
      {"array form, four elements", R"(["c-1","tok",true,false])", full},
      {"array form, empty", "[]", kDefaults},
      {"array form, five elements", R"(["c-1","tok",true,false,1])", kDefaults},
      {"duplicate key", R"({"menuBarIcon":false,"menuBarIcon":false})", kDefaults},
      {"number as token drops everything", R"({"computerId":"c-1","token":5})", kDefaults},
      {"string as boolean", R"({"menuBarIcon":"false"})", kDefaults},
      {"trailing object", R"({"computerId":"c-1"}{})", kDefaults},
      {"trailing text", R"({"computerId":"c-1"} x)", kDefaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"computerId\":\"c-1\"}", kDefaults},
      {"invalid UTF-8", "{\"computerId\":\"\xC3\x28\"}", kDefaults},
      {"not JSON", "computerId=c-1", kDefaults},
      {"empty file", "", kDefaults},
      {"case matters", R"({"ComputerId":"c-1","menubaricon":false})", kDefaults},
      {"top-level null", "null", kDefaults},
      {"escapes resolved", R"({"computerId":"a\"b\u00e9"})", Stored{"a\"b\xC3\xA9", std::nullopt, false, true}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const fs::path p = dir.path() / "state.json";
    write_file(p, c.text);
    EXPECT_EQ(load_stored(p), c.expected) << c.name;
  }
  EXPECT_EQ(load_stored(dir.path() / "missing.json"), kDefaults);
  EXPECT_EQ(load_stored(dir.path()), kDefaults) << "a directory";
}

TEST(SaveStored, WritesTheExactFormAndReadsItBack) {
  test::TempDir dir;
  const fs::path p = dir.path() / "nested" / "deeper" / "state.json";
  const Stored s{"c\"1\n", std::nullopt, true, false};
  save_stored(p, s);
  EXPECT_EQ(read_file(p),
            "{\n  \"computerId\": \"c\\\"1\\n\",\n  \"token\": null,\n  \"skipBluetoothStep\": true,\n"
            "  \"menuBarIcon\": false\n}");
  EXPECT_EQ(load_stored(p), s);
  EXPECT_EQ(mode_of(p), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator{}), 1);
}

TEST(SaveStored, ReplacesAWiderFileAndEndsAt0600) {
  test::TempDir dir;
  const fs::path p = dir.path() / "state.json";
  write_file(p, "{}");
  ::chmod(p.c_str(), 0666);
  save_stored(p, Stored{"c", "secret", false, true});
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(load_stored(p).token, "secret");
}

TEST(SaveStored, AReadOnlyDirectoryLogsEachChangeAndKeepsTheOldFile) {
  if (::geteuid() == 0) {
    // root writes through any mode bits; an unwritable place stands in.
    test::LogCapture log;
    save_stored("/proc/qmr-no-such-dir/state.json", Stored{});
    save_stored("/proc/qmr-no-such-dir/state.json", Stored{});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[store] écriture impossible : ", 0), 0u) << lines[0];
    return;
  }
  test::TempDir dir;
  const fs::path p = dir.path() / "state.json";
  save_stored(p, Stored{"old", "tok", false, true});
  ::chmod(dir.path().c_str(), 0500);
  test::LogCapture log;
  save_stored(p, Stored{"new", "tok2", false, true});
  save_stored(p, Stored{"newer", "tok3", false, true});
  ::chmod(dir.path().c_str(), 0700);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[store] écriture impossible : ", 0), 0u) << lines[0];
  EXPECT_EQ(load_stored(p).computer_id, "old");
}

// A write that fails half-way (here: the file-size limit, as a full disk
// would) must leave the previous file whole, never a truncated one.
TEST(SaveStored, AnInterruptedWriteLeavesTheOldFileWhole) {
  test::TempDir dir;
  const fs::path p = dir.path() / "state.json";
  const Stored old{"c-1", "the-token", true, false};
  save_stored(p, old);
  const std::string before = read_file(p);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{40, 40};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    test::LogCapture log;
    save_stored(p, Stored{std::string(200, 'x'), "another-token", false, true});
    auto lines = log.lines();
    bool logged = lines.size() == 1 && lines[0].rfind("[store] écriture impossible : ", 0) == 0;
    ::_exit(logged ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failure was not logged";
  EXPECT_EQ(read_file(p), before);
  EXPECT_EQ(load_stored(p), old);
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(StoredToken, CopiesTheToken) {
  test::CoreFixture with(AppState{}, Stored{"c", "tok", false, true});
  test::CoreFixture without;
  EXPECT_EQ(stored_token(*with.core), "tok");
  EXPECT_EQ(stored_token(*without.core), std::nullopt);
}

}  // namespace
}  // namespace qmr
