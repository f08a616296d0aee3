#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/json_write.hpp"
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

// Writes `text` to a new file beside `path` and renames it over `path`, so
// that a crash or a full disk leaves either the old file or the new one, never
// a mix. The file holds the token: it is created 0600, never wider.
int replace_file(const fs::path& path, const std::string& text) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return errno;

  int err = 0;
  if (!write_all(fd, text) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    return err;
  }
  // The rename is durable only once the directory itself is flushed.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

}  // namespace

void save_stored(const fs::path& path, const Stored& s) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);  // a failure shows in the write below
  }
  const std::string text = format_stored(s);
  if (int err = replace_file(path, text); err != 0) {
    log_line("[store] écriture impossible : " + os_error_text(err));
  }
  ::chmod(path.c_str(), 0600);
}

}  // namespace qmr
