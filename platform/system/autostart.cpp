/*
 * Turns start at login on and off through a desktop entry in the user's autostart directory, and
 * reads the state back from disk. LaunchAtLogin keeps no enabled flag: each call works out the
 * paths again from the environment, so changes made by other programs are seen. A user entry takes
 * precedence over a system-wide one of the same name, which is why turning the feature off
 * sometimes writes a file instead of removing one. Text going into an entry passes through the two
 * escaping functions, and the file is replaced in one step.
 */
#include "platform/system/autostart.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace qmr::sys {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int e) { return std::system_category().message(e); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // Relative values are invalid for the XDG variables and are ignored.
  if (v == nullptr || *v != '/') return std::nullopt;
  return fs::path(v);
}

// HOME wins when it is an absolute path; otherwise the password database answers. The strings in
// pw point into buf, so the result is copied into a path before buf goes away.
std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string() + ": " + errno_text(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path.string());
  return s.str();
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Writes a temporary file beside `path`, flushes it and renames it over
// `path`, so that a crash or a full disk never leaves a half-written entry.
Result<void> write_atomically(const fs::path& path, const std::string& content) {
  fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());

  // The temporary file sits in the target's own directory because rename cannot cross filesystems.
  // mkostemp overwrites the X's in place, so tmp holds the real name from then on.
  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot write " + path.string() + ": " + errno_text(errno));
  // Takes the error as a value, since close and unlink may change errno before the message is
  // built.
  auto give_up = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("cannot write " + path.string() + ": " + errno_text(e));
  };
  // mkostemp creates the file with mode 0600; this gives the entry ordinary read permissions.
  if (::fchmod(fd, 0644) != 0) return give_up(errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    // A write may be short, so the loop resumes after the bytes already taken.
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("cannot write " + path.string() + ": " + errno_text(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("cannot write " + path.string() + ": " + errno_text(e));
  }
  // Flushes the directory so that the rename itself lasts. The new entry is already in place here,
  // so a failure is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return success();
}

}  // namespace

// Only keys in the [Desktop Entry] group count: Hidden=true under another group is ignored. The
// comparison is exact, so "True" or "1" does not hide the entry.
bool desktop_entry_hidden(std::string_view text) {
  bool in_main_group = false;
  bool hidden = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) != "Hidden") continue;
    hidden = trim(line.substr(eq + 1)) == "true";  // the last one counts
  }
  return hidden;
}

// Quotes an argument for an Exec line. /opt/My App/50% becomes "/opt/My App/50%%", quoted for the
// space and with its percent sign doubled; /opt/app stays as it is.
std::string desktop_exec_argument(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';  // a literal percent sign, not a field code
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string desktop_string_value(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Blanks after the equals sign are dropped by readers, so only a leading space needs the
      // escape: " a b" becomes "\sa b".
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

// If the link cannot be read, executable_ stays empty. Only enable() needs it and reports the
// error; the other calls still work.
LaunchAtLogin::LaunchAtLogin(std::string identifier, std::string app_name, std::optional<fs::path> executable)
    : identifier_(std::move(identifier)), app_name_(std::move(app_name)), executable_(std::move(executable)) {
  if (!executable_) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) executable_ = self;
  }
}

// The identifier becomes a file name, so a slash or a dot name is refused to keep the path inside
// the autostart directory.
Result<fs::path> LaunchAtLogin::user_entry() const {
  if (identifier_.empty() || identifier_ == "." || identifier_ == ".." ||
      identifier_.find('/') != std::string::npos) {
    return fail("invalid application identifier for autostart: " + identifier_);
  }
  std::optional<fs::path> config = absolute_env("XDG_CONFIG_HOME");
  if (!config) {
    std::optional<fs::path> home = home_dir();
    if (!home) return fail("cannot find the user's configuration directory: no home directory");
    config = *home / ".config";
  }
  return *config / "autostart" / (identifier_ + ".desktop");
}

// Directories are tried in listed order and the first one holding the entry wins. Empty and
// relative items are skipped: "/a::b:/c" tries /a, then /c.
std::optional<fs::path> LaunchAtLogin::system_entry() const {
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string_view list = (dirs != nullptr && *dirs != '\0') ? dirs : "/etc/xdg";
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(dir) / "autostart" / (identifier_ + ".desktop");
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<void> LaunchAtLogin::enable() {
  Result<fs::path> path = user_entry();
  if (!path) return fail(path.error());
  if (!executable_ || !executable_->is_absolute()) {
    return fail("cannot write " + path.value().string() + ": the running executable cannot be found");
  }
  // The order of escaping matters: argument quoting first, then string escaping over its result. A
  // dollar sign in the path becomes \$ and then \\$ in the file, which a reader undoes in reverse.
  std::string content = "[Desktop Entry]\nType=Application\nName=" + desktop_string_value(app_name_) +
                        "\nExec=" + desktop_string_value(desktop_exec_argument(executable_->string())) +
                        "\nTerminal=false\n";
  return write_atomically(path.value(), content);
}

Result<void> LaunchAtLogin::disable() {
  Result<fs::path> path = user_entry();
  if (!path) return fail(path.error());
  if (system_entry()) {
    // Deleting ours would let the system-wide entry start us again.
    std::string content = "[Desktop Entry]\nType=Application\nName=" + desktop_string_value(app_name_) +
                          "\nHidden=true\n";
    return write_atomically(path.value(), content);
  }
  // An entry that is already absent counts as success, so disabling twice is harmless.
  if (::unlink(path.value().c_str()) != 0 && errno != ENOENT) {
    return fail("cannot remove " + path.value().string() + ": " + errno_text(errno));
  }
  return success();
}

Result<bool> LaunchAtLogin::is_enabled() {
  Result<fs::path> path = user_entry();
  if (!path) return fail(path.error());
  std::optional<fs::path> effective;
  std::error_code ec;
  // A user entry settles the answer even when a system one exists, which is how the Hidden=true
  // file written by disable() takes effect. Any error other than a missing file is returned, not
  // read as disabled.
  if (fs::exists(path.value(), ec)) {
    effective = path.value();
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail("cannot read " + path.value().string() + ": " + ec.message());
  } else {
    effective = system_entry();
  }
  if (!effective) return false;
  Result<std::string> text = read_file(*effective);
  if (!text) return fail(text.error());
  return !desktop_entry_hidden(text.value());
}

}  // namespace qmr::sys
