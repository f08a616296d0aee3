// Launch at login through XDG autostart entries in a temporary configuration.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "fakes/system_tools.hpp"
#include "fakes/test_support.hpp"
#include "platform/system/autostart.hpp"

namespace qmr::sys {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::ScopedEnv;

// The id already ends in ".desktop" and the expected file names below append the suffix once more,
// so the entry on disk is com.example.quillmere.desktop.desktop.
constexpr const char* kId = "com.example.quillmere.desktop";

class Autostart : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so the directory has to come first: each
  // path and variable below derives from it. On the way out the environment variables go before
  // the directory they point into.
  test::TempDir dir;
  fs::path config = dir.path() / "config";
  fs::path system_dir = dir.path() / "xdg";
  ScopedEnv config_home{"XDG_CONFIG_HOME", config.string()};
  // The list starts with a relative entry that nothing creates, so the system copy is found only
  // if the lookup carries on to the second entry.
  ScopedEnv config_dirs{"XDG_CONFIG_DIRS", "relative/ignored:" + system_dir.string()};
  fs::path user_file = config / "autostart" / (std::string(kId) + ".desktop");
  fs::path system_file = system_dir / "autostart" / (std::string(kId) + ".desktop");

  // The default path need not exist on the machine: enabling writes the path into the entry and
  // these tests never start it.
  LaunchAtLogin make(fs::path exe = "/opt/quillmere/quillmere-agent") {
    return LaunchAtLogin(kId, "Quillmere", exe);
  }
  // The extra text lands after the Exec line, still inside the [Desktop Entry] group, so
  // "Hidden=true\n" becomes a key of that group. The stream is a temporary that closes at the end
  // of the statement, so the copy is complete before the code under test reads it.
  void write_system_copy(const std::string& extra = "") {
    fs::create_directories(system_file.parent_path());
    std::ofstream(system_file) << "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=/usr/bin/quillmere-agent\n"
                               << extra;
  }
  // A query that fails records a test failure and yields false, so EXPECT_FALSE(enabled(l)) cannot
  // pass quietly on an error.
  bool enabled(LaunchAtLogin& l) {
    Result<bool> r = l.is_enabled();
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && r.value();
  }
  // With the error_code form a missing directory gives the end iterator at once, so the count is 0
  // instead of an exception.
  size_t files_in_autostart() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(user_file.parent_path(), ec); it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
};

// What a desktop makes of our Exec line: the value unescaped by GKeyFile,
// field-code escapes undone, then split by the quoting rules.
std::vector<std::string> exec_argv_of(const fs::path& file) {
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  // A file that cannot be loaded leaves the result empty, which never equals the one-element
  // vector the callers expect.
  if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    std::string line = exec ? exec : "";
    g_free(exec);
    std::string unpercent;
    // A pair of percent signs collapses into one: for "/100%%/x" the first % is copied and the
    // second skipped, giving "/100%/x". A single % is kept as it stands.
    for (size_t i = 0; i < line.size(); ++i) {
      unpercent += line[i];
      if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
    }
    gchar** argv = nullptr;
    // Parsing fails on unbalanced quotes or a blank line and then sets no vector, so the free
    // belongs inside the branch.
    if (g_shell_parse_argv(unpercent.c_str(), nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
      g_strfreev(argv);
    }
  }
  g_key_file_free(kf);
  return out;
}

// The expected value is a round trip, not a text: whatever quoting enable() picks, a reader of the
// entry must get back exactly one argument equal to the path. The same file is rewritten for each
// path, so this also covers enabling over an existing entry.
TEST_F(Autostart, EnableWritesAnEntryThatStartsTheGivenExecutable) {
  // The paths cover a plain name, spaces, the characters that are special inside double quotes, a
  // percent sign, a non-ASCII letter and a real tab.
  for (std::string exe : {"/opt/quillmere/quillmere-agent", "/home/Jo Doe/Apps/quillmere agent",
                          "/tmp/we\"ird $dir`x`/back\\slash/100%/agent", "/tmp/é/tab\there/agent"}) {
    SCOPED_TRACE(exe);
    LaunchAtLogin l = make(exe);
    ASSERT_TRUE(l.enable().ok());
    EXPECT_EQ(exec_argv_of(user_file), std::vector<std::string>{exe});
    EXPECT_TRUE(enabled(l));
  }
  // The file now holds the entry for the last path of the loop. The newline in front of the keys
  // below makes the match start at the beginning of a line.
  std::string text = read_text(user_file);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Quillmere\n"), std::string::npos);
  EXPECT_EQ(files_in_autostart(), 1u) << "no temporary file left behind";
  struct stat st {};
  ASSERT_EQ(::stat(user_file.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be 0644 and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Without a third argument the path comes from the running process, which here is the test binary,
// so the link in /proc gives the expected value.
TEST_F(Autostart, DefaultExecutableIsTheRunningOne) {
  LaunchAtLogin l(kId, "Quillmere");
  ASSERT_TRUE(l.enable().ok());
  EXPECT_EQ(exec_argv_of(user_file), std::vector<std::string>{fs::read_symlink("/proc/self/exe").string()});
}

// The first disable() runs before any entry exists and must succeed, which lets a caller turn the
// setting off without asking for its state. With no system copy to override, the second one
// removes the file instead of leaving a hidden entry.
TEST_F(Autostart, DisableDeletesTheUserEntryWhenNoSystemCopyExists) {
  LaunchAtLogin l = make();
  EXPECT_FALSE(enabled(l));
  EXPECT_TRUE(l.disable().ok()) << "disabling what is not enabled is fine";
  ASSERT_TRUE(l.enable().ok());
  ASSERT_TRUE(l.disable().ok());
  EXPECT_FALSE(fs::exists(user_file));
  EXPECT_FALSE(enabled(l));
}

// Deleting the user entry would bring the system-wide one back into effect, so disable() has to
// leave a user file that carries Hidden=true. The system file stays untouched, and enabling again
// must replace the hidden entry with a visible one.
TEST_F(Autostart, SystemCopyIsOverriddenByAHiddenUserEntry) {
  write_system_copy();
  LaunchAtLogin l = make();
  EXPECT_TRUE(enabled(l)) << "the system-wide entry is in effect";
  ASSERT_TRUE(l.disable().ok());
  EXPECT_TRUE(fs::exists(system_file));
  EXPECT_TRUE(desktop_entry_hidden(read_text(user_file)));
  EXPECT_FALSE(enabled(l));
  ASSERT_TRUE(l.enable().ok());
  EXPECT_TRUE(enabled(l));
}

// A system file that exists is not enough to count as enabled; its Hidden key is read as well. The
// visible user entry then takes precedence over the hidden system one.
TEST_F(Autostart, HiddenSystemCopyCountsAsDisabled) {
  write_system_copy("Hidden=true\n");
  LaunchAtLogin l = make();
  EXPECT_FALSE(enabled(l));
  ASSERT_TRUE(l.enable().ok());
  EXPECT_TRUE(enabled(l));
}

TEST_F(Autostart, FallsBackToHomeConfigWhenXdgConfigHomeIsUnsetOrRelative) {
  // The empty optional stands for an unset variable and "rel/config" for a relative value; both
  // must lead to $HOME/.config.
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{"rel/config"}}) {
    ScopedEnv home("HOME", (dir.path() / "home").string());
    ScopedEnv unset("XDG_CONFIG_HOME", value);
    LaunchAtLogin l = make();
    ASSERT_TRUE(l.enable().ok());
    EXPECT_TRUE(fs::exists(dir.path() / "home/.config/autostart" / (std::string(kId) + ".desktop")));
    // Removing the entry at the end of each pass keeps the second pass from finding the file of
    // the first.
    ASSERT_TRUE(l.disable().ok());
  }
}

TEST_F(Autostart, FailuresNameTheFileAndTheReason) {
  // The configuration directory is a regular file: nothing can be created in it.
  std::ofstream(config) << "not a directory";
  // The configuration path now names a file, so creating "autostart" below it fails with ENOTDIR,
  // whose system text is looked for below next to the path.
  LaunchAtLogin l = make();
  Result<void> r = l.enable();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(config.string()), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
  Result<bool> q = l.is_enabled();
  // Either answer is accepted, an error or "not enabled"; what must not come back is "enabled".
  EXPECT_TRUE(!q.ok() || !q.value());

  LaunchAtLogin relative(kId, "Quillmere", fs::path("relative/agent"));
  // With the blocking file gone, the refusal can come only from the relative executable path, and
  // it must leave no entry behind.
  fs::remove(config);
  EXPECT_FALSE(relative.enable().ok());
  EXPECT_FALSE(fs::exists(user_file));

  // None of these ids is usable as a single file name. Asking for the state must fail as well, not
  // merely answer "disabled".
  for (const char* bad : {"", "..", "a/b"}) {
    LaunchAtLogin b(bad, "Quillmere", fs::path("/bin/true"));
    EXPECT_FALSE(b.enable().ok()) << bad;
    EXPECT_FALSE(b.is_enabled().ok()) << bad;
  }
}

// Two layers are applied in turn: quoting of the argument, then escaping of the value. For /a"b
// the first gives "/a\"b" and the second doubles the backslash, so the file holds "/a\\"b". A
// single backslash in the path therefore ends up as four, while a percent sign is doubled without
// needing quotes.
TEST(DesktopEntry, ExecArgumentQuotingAndValueEscaping) {
  struct Case {
    const char* arg;
    const char* exec_value;  // as it stands in the file after "Exec="
  } cases[] = {
      {"/usr/bin/agent", "/usr/bin/agent"},
      {"/opt/My App/agent", R"("/opt/My App/agent")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$b", R"("/a\\$b")"},
      {"/a`b", R"("/a\\`b")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/a'b", R"("/a'b")"},
      {"/100%/x", "/100%%/x"},
      {"/p (1)/x", R"("/p (1)/x")"},
      {"/tab\there", R"("/tab\there")"},
      {"/new\nline", R"("/new\nline")"},
      {"/é", "/é"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_string_value(desktop_exec_argument(c.arg)), c.exec_value) << c.arg;
  }
  // A key file reader strips blanks after the equals sign, so a leading space survives only when
  // written as \s.
  EXPECT_EQ(desktop_string_value(" lead"), "\\slead");
}

// The key counts only inside [Desktop Entry], with exactly this name and the lower-case value
// "true". When it is repeated the last one wins, so true followed by false means visible. Blanks
// around the equals sign, CRLF line ends and a missing final newline make no difference.
TEST(DesktopEntry, HiddenKey) {
  struct Case {
    const char* text;
    bool hidden;
  } cases[] = {
      {"[Desktop Entry]\nHidden=true\n", true},
      {"[Desktop Entry]\nHidden = true \n", true},
      {"[Desktop Entry]\r\nName=x\r\nHidden=true\r\n", true},
      {"[Desktop Entry]\nHidden=true", true},
      {"[Desktop Entry]\nHidden=false\n", false},
      {"[Desktop Entry]\nHidden=True\n", false},
      {"[Desktop Entry]\n#Hidden=true\n", false},
      {"[Desktop Entry]\nHidden[fr]=true\n", false},
      {"[Desktop Entry]\nX-Hidden=true\n", false},
      {"Hidden=true\n[Desktop Entry]\n", false},
      {"[Desktop Action x]\nHidden=true\n", false},
      {"[Desktop Entry]\n[Other]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden=true\nHidden=false\n", false},
      {"[Desktop Entry]\nHidden=false\nHidden=true\n", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_entry_hidden(c.text), c.hidden) << c.text;
}

}  // namespace
}  // namespace qmr::sys
