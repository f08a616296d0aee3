#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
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

Stored load_stored(const fs::path& path) {
  std::string text;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
  if (int err = replace_file(path, text); err != 0) {
    log_line("[store] écriture impossible : " + os_error_text(err));
  }
  ::chmod(path.c_str(), 0600);
}

}  // namespace qmr
