/*
 * Checks the small record kept on disk: what load_stored accepts, what save_stored writes, and
 * what is left when a save fails. The tests work on real files in a temporary directory, since
 * modes, links and renames are the point. A save goes through a temporary file beside the target
 * and a rename, so the old record stays whole until the new one is complete. Cases that could end
 * or block the process, or that lower its limits, run in a forked child, which reports through its
 * exit status.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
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

// stat follows links, so for a link this is the target's mode. The mask drops the file type and
// keeps the permission bits with set-uid, set-gid and sticky.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// What load_stored gives for a file that is missing, unusable or without a known key.
const Stored kDefaults{};

struct LoadCase {
  const char* name;
  std::string text;
  // Compared as a whole, so a rejected file must not leave some of its values behind.
  Stored expected;
};

TEST(LoadStored, TableOfFiles) {
  // The values stand for the id, the token, the skipped Bluetooth step and the menu bar icon, in
  // the order the array form uses too.
  const Stored only_skip{std::nullopt, std::nullopt, true, true};
  const Stored full{"c-1", "tok", true, false};
  const Stored id_only{"c-1", std::nullopt, false, true};
  // A file is taken whole or not at all: with 5 as the token, the valid id next to it is dropped
  // as well. Missing and unknown keys are no error, but a repeated known key is: menuBarIcon given
  // twice as false leaves the default true. The array form goes by position, may stop early, and
  // is refused with a fifth element.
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
  // Neither parent directory exists yet; save_stored has to create both.
  const fs::path p = dir.path() / "nested" / "deeper" / "state.json";
  const Stored s{"c\"1\n", std::nullopt, true, false};
  save_stored(p, s);
  // The text is indented by two spaces, writes a missing token as null and ends without a newline.
  // The quote and the newline in the id come out as escapes.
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
  // The wide mode is set by chmod afterwards, because the umask would cut bits from a mode given
  // at creation.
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
    // Not even root can create a directory under /proc, so both saves fail, and each must log its
    // own line.
    save_stored("/proc/qmr-no-such-dir/state.json", Stored{});
    save_stored("/proc/qmr-no-such-dir/state.json", Stored{});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[store] écriture impossible : ", 0), 0u) << lines[0];
    return;
  }
  test::TempDir dir;
  const fs::path p = dir.path() / "state.json";
  // Saved while the directory is still writable, so that there is an old record to keep. Mode 0500
  // then forbids new entries in the directory but leaves the file readable.
  save_stored(p, Stored{"old", "tok", false, true});
  ::chmod(dir.path().c_str(), 0500);
  test::LogCapture log;
  save_stored(p, Stored{"new", "tok2", false, true});
  save_stored(p, Stored{"newer", "tok3", false, true});
  ::chmod(dir.path().c_str(), 0700);
  // The directory is writable again by now, before an ASSERT can end the test, so that its
  // contents can still be deleted.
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

  // The limit applies to a whole process, and an ordinary user cannot raise a lowered hard limit
  // again, so it is set in a child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ would kill the child at the limit. Ignored, it lets the write fail with
    // an error that save_stored can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // 40 bytes is less than the 200-character id alone, so the write starts and stops part way.
    rlimit lim{40, 40};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    test::LogCapture log;
    save_stored(p, Stored{std::string(200, 'x'), "another-token", false, true});
    auto lines = log.lines();
    // Assertions made in the child would not reach the parent's results, so the outcome travels as
    // 0 or 3. _exit runs no destructors, which leaves the directory for the parent to check.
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

// A save in a child process whose file-size limit makes every write fail,
// as a full disk does. The child's log lines are its exit status: 0 when it
// logged exactly one write failure.
int save_on_a_full_disk(const fs::path& p, const Stored& s) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    // With a limit of 0 not even the first byte can be written.
    rlimit lim{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    test::LogCapture log;
    save_stored(p, s);
    auto lines = log.lines();
    ::_exit(lines.size() == 1 && lines[0].rfind("[store] écriture impossible : ", 0) == 0 ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 plus its number, 137 for signal 9, which cannot be taken
  // for the child's own 0 or 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A failed save sets 0600 on the file it found only when that is a regular
// file: never through a link, never on a directory.
TEST(SaveStored, AFailedSaveChangesTheModeOfNothingButARegularFile) {
  test::TempDir dir;
  const fs::path elsewhere = dir.path() / "shared.conf";
  write_file(elsewhere, "x = 1");
  ::chmod(elsewhere.c_str(), 0644);
  const fs::path linked = dir.path() / "linked" / "state.json";
  fs::create_directories(linked.parent_path());
  // The target is a regular file with mode 0644. Code that followed the link would narrow it to
  // 0600, which the two checks after the save would show.
  fs::create_symlink(elsewhere, linked);
  EXPECT_EQ(save_on_a_full_disk(linked, Stored{"c", "tok", false, true}), 0);
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  EXPECT_EQ(read_file(elsewhere), "x = 1");

  // A file cannot be renamed onto a directory, so this save fails without a size limit and can run
  // in the test's own process.
  const fs::path a_dir = dir.path() / "dir" / "state.json";
  fs::create_directories(a_dir);
  ::chmod(a_dir.c_str(), 0755);
  test::LogCapture log;
  save_stored(a_dir, Stored{"c", "tok", false, true});
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(mode_of(a_dir), 0755u);

  const fs::path wide = dir.path() / "wide" / "state.json";
  fs::create_directories(wide.parent_path());
  // The contrast to the two cases above: the old text stays, but the mode is narrowed although
  // nothing new could be written.
  write_file(wide, "{}");
  ::chmod(wide.c_str(), 0644);
  EXPECT_EQ(save_on_a_full_disk(wide, Stored{"c", "tok", false, true}), 0);
  EXPECT_EQ(mode_of(wide), 0600u) << "a regular file still ends at 0600";
  EXPECT_EQ(read_file(wide), "{}");
}

// Start-up reads nothing that is not a regular file: a FIFO would block the
// open for ever, a link may lead anywhere. Run in a child so that a hang
// shows as a failure.
TEST(LoadStored, ANonRegularFileGivesTheDefaultsWithoutBlocking) {
  test::TempDir dir;
  const fs::path fifo = dir.path() / "fifo" / "state.json";
  fs::create_directories(fifo.parent_path());
  // Nothing has the FIFO open for writing, so a plain open for reading would wait here without
  // end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path valid = dir.path() / "valid.json";
  write_file(valid, R"({"computerId":"c-1","token":"tok"})");
  // Proves that the file loads by its own path, so the defaults obtained through the link below
  // come from its being a link and not from its content.
  ASSERT_EQ(load_stored(valid).token, "tok");
  const fs::path link = dir.path() / "link" / "state.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink(valid, link);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);  // a blocked open ends the child with SIGALRM
    test::LogCapture log;
    // The log must stay empty too: an entry of the wrong kind gives the defaults in silence.
    bool ok = load_stored(fifo) == kDefaults && load_stored(link) == kDefaults && log.lines().empty();
    ::_exit(ok ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "load_stored blocked (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  // lstat looks at the entry itself, and unlike an open it does not block on a FIFO.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left where it is";
}

// A kill between the temporary file's write and its rename leaves a copy of
// the record, token included. Ours are removed when the agent starts and
// after a failed save; look-alikes stay.
TEST(StoredTemporaries, OurStaleCopiesGoLookAlikesStay) {
  test::TempDir dir;
  const fs::path p = dir.path() / "state.json";
  auto plant = [&](const std::string& name, unsigned mode) {
    // The planted text is a real record, token included, as a kill before the rename would leave
    // it.
    write_file(dir.path() / name, format_stored(Stored{"c", "stale-token", false, true}));
    ::chmod((dir.path() / name).c_str(), mode);
  };
  // The names that count as ours end in exactly six letters or digits after "state.json.tmp-".
  const std::vector<std::string> ours = {"state.json.tmp-aZ09xQ", "state.json.tmp-000000"};
  // Each misses in one way: five characters, seven, a dot among the six, another base name, a
  // wider mode, no temporary suffix, or a letter in front. The wide00 name fits the pattern, and
  // its mode 0644 alone saves it.
  const std::vector<std::string> kept = {
      "state.json.tmp-aZ09x",   "state.json.tmp-aZ09xQ7", "state.json.tmp-aZ.9xQ", "other.json.tmp-aZ09xQ",
      "state.json.tmp-wide00",  "state.json.bak",          "xstate.json.tmp-aZ09xQ"};
  auto plant_all = [&] {
    for (const auto& n : ours) plant(n, 0600);
    for (const auto& n : kept) plant(n, n == "state.json.tmp-wide00" ? 0644 : 0600);
    // Both names fit the pattern, but a directory and a link are not regular files and stay.
    fs::create_directory(dir.path() / "state.json.tmp-dir000");
    fs::create_symlink(dir.path() / "state.json.bak", dir.path() / "state.json.tmp-link00");
  };
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename().string());
    return out;
  };
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({"state.json.tmp-dir000", "state.json.tmp-link00"});

  plant_all();
  write_file(p, R"({"computerId":"c-1"})");
  // Loading does the clean-up as a side effect, so a look at the directory before this call would
  // still find our copies.
  EXPECT_EQ(load_stored(p).computer_id, "c-1");
  expected.insert("state.json");
  EXPECT_EQ(names(), expected) << "at start";
  // Makes room for the directory that takes this name below.
  fs::remove(p);

  // After a failed save (a directory stands where the file goes).
  for (const auto& n : ours) plant(n, 0600);
  // The expected set needs no change: "state.json" is still listed, now as a directory. A
  // temporary file left by the failing save itself would show up as an extra name.
  fs::create_directory(p);
  test::LogCapture log;
  save_stored(p, Stored{"c", "tok", false, true});
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(names(), expected) << "after a failed save";
}

TEST(StoredToken, CopiesTheToken) {
  // The second argument is the stored record; the fixture without one has no token to give.
  test::CoreFixture with(AppState{}, Stored{"c", "tok", false, true});
  test::CoreFixture without;
  EXPECT_EQ(stored_token(*with.core), "tok");
  EXPECT_EQ(stored_token(*without.core), std::nullopt);
}

}  // namespace
}  // namespace qmr
