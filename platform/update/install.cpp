/*
 * Fills a temporary file beside the target and renames it into place. Both public functions pass
 * install_with a lambda that writes the new contents into the descriptor it is given: one from
 * memory, the other from an open file. The steps run in a fixed order: contents, mode, flush,
 * close, rename. A failure before the rename succeeds removes the temporary file.
 */
#include "platform/update/install.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmr::update {
namespace {

Failure sys_fail(const std::string& what) { return fail("installation impossible : " + what + " (" + std::strerror(errno) + ")"); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may accept only part of the data, so the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies the whole of `source` into `fd`.
bool copy_all(int source, int fd) {
  std::string chunk(256 * 1024, '\0');
  // pread with its own offset copies from byte 0 wherever the descriptor stands, and leaves its
  // position unchanged.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(source, chunk.data(), chunk.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(fd, std::string_view(chunk.data(), static_cast<size_t>(n)))) return false;
    at += n;
  }
}

template <class Write>
Result<void> install_with(const std::filesystem::path& target, Write write_contents) {
  if (!target.is_absolute() || !target.has_filename()) return fail("installation impossible : chemin « " + target.string() + " » invalide");
  const std::filesystem::path dir = target.parent_path();
  // The same directory keeps both names on one file system, which rename needs. mkostemp replaces
  // the X's inside this string, so later uses name the real file.
  std::string tmp = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();

  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return sys_fail("écriture dans " + dir.string());
  auto abandon = [&](const std::string& what) {
    // The text is built first because close and unlink may overwrite errno.
    Failure f = sys_fail(what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return f;
  };
  if (!write_contents(fd)) return abandon("écriture de " + tmp);
  // mkostemp creates the file readable and writable by its owner only.
  if (::fchmod(fd, 0755) != 0) return abandon("droits de " + tmp);
  if (::fsync(fd) != 0) return abandon("synchronisation de " + tmp);
  // The descriptor must not be closed a second time after a failed close, so this path does not
  // use abandon.
  if (::close(fd) != 0) {
    Failure f = sys_fail("fermeture de " + tmp);
    ::unlink(tmp.c_str());
    return f;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Failure f = sys_fail("remplacement de " + target.string());
    ::unlink(tmp.c_str());
    return f;
  }
  // Make the rename itself durable; the new file is already in place, so a
  // failure here changes nothing for the caller.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return success();
}

}  // namespace

Result<void> install_executable(const std::filesystem::path& target, std::string_view contents) {
  return install_with(target, [&](int fd) { return write_all(fd, contents); });
}

Result<void> install_executable_from(const std::filesystem::path& target, int source_fd) {
  return install_with(target, [&](int fd) { return copy_all(source_fd, fd); });
}

}  // namespace qmr::update
