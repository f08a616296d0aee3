#include "support/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace qmr {
namespace {

std::mutex sink_mutex;
LogSink& sink() {
  static LogSink s;
  return s;
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void log_line(std::string_view line) {
  {
    std::lock_guard lock(sink_mutex);
    if (sink()) {
      sink()(line);
      return;
    }
  }
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  write_all(STDERR_FILENO, buf.data(), buf.size());
}

void set_log_sink(LogSink s) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(s);
}

}  // namespace qmr
