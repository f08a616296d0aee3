// The URL opener against fake openers and settings programs on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fakes/system_tools.hpp"
#include "fakes/test_support.hpp"
#include "platform/system/url_opener.hpp"

namespace qmr::sys {
namespace {

namespace fs = std::filesystem;
using test::wait_until;
using test::read_text;
using test::ScopedEnv;
using test::write_tool;

class OpenUrl : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::path out = dir.path() / "out";
  // Only our fakes: the machine's own xdg-open must never run here.
  ScopedEnv path{"PATH", bin.string()};

  // The fakes write their records here by redirection, which does not create directories.
  void SetUp() override { fs::create_directories(out); }

  // A fake that records its arguments, one per line, in out/<name>.
  void fake(const std::string& name) {
    // The record is written under a temporary name and then renamed, so a waiting test never reads
    // half of it. mv needs its full path because PATH holds nothing but the fakes.
    write_tool(bin, name,
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (out / (name + ".tmp")).string() +
                   "'\n/bin/mv '" + (out / (name + ".tmp")).string() + "' '" + (out / name).string() + "'");
  }
  // The arguments a fake received, once it has run.
  std::optional<std::string> received(const std::string& name) {
    // open_url() returns before the program has finished, so the record has to be waited for.
    // Running out of time gives nullopt, which differs from the empty text of a program started
    // without arguments.
    if (!wait_until([&] { return fs::exists(out / name); })) return std::nullopt;
    return read_text(out / name);
  }
  // ECHILD says that the test process has no child at all, neither running nor ended. An opener
  // that is still running must therefore no longer be a direct child of the caller.
  void expect_no_children() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left to reap";
    EXPECT_EQ(errno, ECHILD);
  }
};

TEST_F(OpenUrl, OtherUrlsGoToXdgOpenAsOneArgument) {
  fake("xdg-open");
  // The blank, $HOME, the semicolon and the backquotes would split or expand in a shell. The fake
  // prints one argument per line, so getting the URL back as a single line proves that it arrived
  // whole.
  const std::string url = "https://example.com/a b?c=d&e=$HOME;rm -rf ~`id`";
  ASSERT_TRUE(open_url(url).ok());
  EXPECT_EQ(received("xdg-open"), url + "\n");
  expect_no_children();
}

TEST_F(OpenUrl, BluetoothAddressesOpenTheFirstSettingsProgramFound) {
  // Each case removes the program preferred in the one before, which shows the order of preference
  // as well as the argument each program needs. The last one gets no argument, so its record is an
  // empty file.
  struct Case {
    std::vector<std::string> installed;
    std::string started;
    std::string args;
  } cases[] = {
      {{"gnome-control-center", "systemsettings", "blueman-manager"}, "gnome-control-center", "bluetooth\n"},
      {{"systemsettings", "blueman-manager"}, "systemsettings", "kcm_bluetooth\n"},
      {{"blueman-manager"}, "blueman-manager", ""},
  };
  for (std::string_view url : {kBluetoothSettingsUrl, kBluetoothPrivacyUrl}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(url) + " → " + c.started);
      // Records of the previous case would satisfy received() at once, so programs and records are
      // both cleared.
      fs::remove_all(bin);
      fs::remove_all(out);
      fs::create_directories(out);
      // xdg-open is on offer in each case, and the check at the end shows that these addresses do
      // not reach it.
      fake("xdg-open");
      for (const auto& name : c.installed) fake(name);
      ASSERT_TRUE(open_url(url).ok());
      EXPECT_EQ(received(c.started), c.args);
      // These checks come after received() has waited for the chosen program; each other one must
      // have left no record.
      for (const auto& name : c.installed) {
        if (name != c.started) {
          EXPECT_FALSE(fs::exists(out / name)) << name;
        }
      }
      EXPECT_FALSE(fs::exists(out / "xdg-open"));
    }
  }
  expect_no_children();
}

TEST_F(OpenUrl, FailuresAreReportedAsText) {
  fake("xdg-open");
  // xdg-open would take these as options and not as addresses. The fake is installed, so the error
  // comes from the refusal of the text itself.
  for (const char* url : {"-", "--help", "--version"}) {
    Result<void> r = open_url(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_NE(r.error().find(url), std::string::npos);
  }
  EXPECT_FALSE(open_url("").ok());

  // Only xdg-open is installed at this point: it must not serve as a fallback, and the message
  // names the programs that were looked for.
  Result<void> none = open_url(kBluetoothSettingsUrl);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no Bluetooth settings program found (gnome-control-center, systemsettings, blueman-manager)");

  fs::remove(bin / "xdg-open");
  Result<void> missing = open_url("https://example.com/");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("xdg-open"), std::string::npos);

  // Found on PATH but it cannot be executed.
  write_tool(bin, "xdg-open", "");
  { std::ofstream(bin / "xdg-open", std::ios::trunc) << "#!/nonexistent/interpreter\n"; }
  // The program is found but its exec fails, which happens after the caller has handed over the
  // start. The error must still travel back to the caller, and no child may remain.
  Result<void> broken = open_url("https://example.com/");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find("xdg-open"), std::string::npos) << broken.error();
  EXPECT_FALSE(fs::exists(out / "xdg-open"));
  expect_no_children();
}

TEST_F(OpenUrl, ReturnsWhileTheProgramStillRuns) {
  const fs::path pid_file = out / "pid";
  // The shell writes its own pid and then turns into sleep through exec, so the recorded pid is
  // that of the long-running program.
  write_tool(bin, "xdg-open", "echo $$ > '" + pid_file.string() + ".tmp'\n/bin/mv '" + pid_file.string() +
                                  ".tmp' '" + pid_file.string() + "'\nexec /bin/sleep 60");
  ASSERT_TRUE(open_url("https://example.com/").ok());
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); }));
  pid_t pid = std::stoi(read_text(pid_file));
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the opener is still running";
  expect_no_children();
  ::kill(pid, SIGKILL);
}

TEST(FindProgram, SearchesPathInOrderAndSkipsEmptyEntries) {
  test::TempDir dir;
  // The contents are empty because these tools are looked up and never run.
  write_tool(dir.path() / "a", "tool", "");
  write_tool(dir.path() / "b", "tool", "");
  write_tool(dir.path() / "a", "plain", "", /*executable=*/false);
  write_tool(dir.path() / "b", "plain", "");
  {
    // The two leading colons make empty entries, which must neither match nor end the search.
    ScopedEnv path("PATH", "::" + (dir.path() / "a").string() + ":" + (dir.path() / "b").string());
    EXPECT_EQ(find_program("tool"), dir.path() / "a" / "tool");
    // The copy in a lacks the execute bit, so the search moves on to b.
    EXPECT_EQ(find_program("plain"), dir.path() / "b" / "plain");
    EXPECT_EQ(find_program("absent"), std::nullopt);
    // A name with a slash is refused, even though a directory on PATH is itself called "a".
    EXPECT_EQ(find_program("a/tool"), std::nullopt);
  }
  {
    // The working directory is never searched.
    write_tool(dir.path(), "cwdtool", "");
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    // Empty entries at both ends would mean the working directory by shell rules. The tool lies
    // right there and must still not be found.
    ScopedEnv path("PATH", ":" + (dir.path() / "b").string() + ":");
    EXPECT_EQ(find_program("cwdtool"), std::nullopt);
    fs::current_path(old);
  }
}

}  // namespace
}  // namespace qmr::sys
