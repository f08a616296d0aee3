#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "api/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "core/stored.hpp"
#include "support/log.hpp"

namespace qmr {

namespace fs = std::filesystem;

std::string format_stored(const Stored& s) {
  std::string out = "{\n  \"computerId\": ";
  json::write_optional_string(out, s.computer_id);
  out.append(",\n  \"token\": ");
  json::write_optional_string(out, s.token);
  out.append(",\n  \"skipBluetoothStep\": ");
  json::write_bool(out, s.skip_bluetooth_step);
  out.append(",\n  \"menuBarIcon\": ");
  json::write_bool(out, s.menu_bar_icon);
  out.append("\n}");
  return out;
}

namespace {

// Every key may be missing (the record's default stands), in either form.
const json::Field<Stored> kStoredFields[] = {
    {"computerId", json::Presence::Defaulted,
     [](json::Reader& r, Stored& s) { return r.read_optional_string(s.computer_id); }},
    {"token", json::Presence::Defaulted,
     [](json::Reader& r, Stored& s) { return r.read_optional_string(s.token); }},
    {"skipBluetoothStep", json::Presence::Defaulted,
     [](json::Reader& r, Stored& s) { return r.read_bool(s.skip_bluetooth_step); }},
    {"menuBarIcon", json::Presence::Defaulted,
     [](json::Reader& r, Stored& s) { return r.read_bool(s.menu_bar_icon); }},
};
const json::Record<Stored> kStoredRecord{"Stored", kStoredFields};

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

fs::path directory_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The temporary copies are named "<file>.tmp-" and six characters that
// mkstemp picks from [A-Za-z0-9].
constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempSuffixLength = 6;

bool is_temp_name(std::string_view entry, std::string_view file) {
  if (entry.size() != file.size() + kTempInfix.size() + kTempSuffixLength) return false;
  if (entry.substr(0, file.size()) != file || entry.substr(file.size(), kTempInfix.size()) != kTempInfix)
    return false;
  for (char c : entry.substr(file.size() + kTempInfix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A kill between a temporary copy's write and its rename leaves the copy, and
// the token in it, behind. Only what can be ours goes: our name, a regular
// file (a link is not followed), our owner, no access for anyone else.
void remove_stale_temps(const fs::path& path) {
  const std::string file = path.filename().string();
  if (file.empty()) return;
  int dfd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temp_name(entry->d_name, file)) continue;
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
      ::unlinkat(dfd, entry->d_name, 0);
  }
  ::closedir(dir);  // closes dfd too
}

// Opens `path` for reading only when it is a regular file. Neither a link
// nor a FIFO is opened through: O_NONBLOCK keeps a FIFO without a writer from
// blocking the open, and is dropped again for the regular file.
int open_regular(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes `text` to a new file beside `path` and renames it over `path`, so
// that a crash or a full disk leaves either the old file or the new one, never
// a mix. The file holds the token: it is 0600 from its creation, whatever the
// file-creation mask.
int replace_file(const fs::path& path, const std::string& text) {
  std::string tmpl = (directory_of(path) / (path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return errno;

  int err = 0;
  if (::fchmod(fd, 0600) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    return err;
  }
  // The rename is durable only once the directory itself is flushed.
  int dfd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

}  // namespace

Stored load_stored(const fs::path& path) {
  // Read once at start: the moment to clear what an earlier run left behind.
  remove_stale_temps(path);
  std::string text;
  {
    int fd = open_regular(path);
    if (fd < 0) return Stored{};
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return Stored{};
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // The file holds four small values; anything huge is not ours.
      if (text.size() > (1u << 20)) {
        ::close(fd);
        return Stored{};
      }
    }
    ::close(fd);
  }
  if (!is_valid_utf8(text)) return Stored{};
  auto decoded = json::decode(text, kStoredRecord);
  return decoded.ok() ? std::move(decoded).value() : Stored{};
}

void save_stored(const fs::path& path, const Stored& s) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);  // a failure shows in the write below
  }
  const std::string text = format_stored(s);
  int err = replace_file(path, text);
  if (err == 0) return;  // the new file is 0600 already
  log_line("[store] écriture impossible : " + os_error_text(err));
  remove_stale_temps(path);
  // The file left in place holds the token too. Its mode is set through our
  // own descriptor, so a link or a directory standing there keeps its own.
  if (int fd = open_regular(path); fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
}

}  // namespace qmr
