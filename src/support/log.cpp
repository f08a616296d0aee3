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

// Lines carry text from the server and from phones: a line feed or a
// terminal control sequence in it must not forge or hide log lines.
void append_escaped(std::string& out, std::string_view line) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char ch : line) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out.append("\\x");
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
}

bool needs_escape(std::string_view line) {
  for (char ch : line) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

void log_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  if (needs_escape(line)) {
    append_escaped(buf, line);
  } else {
    buf.append(line);
  }
  {
    std::lock_guard lock(sink_mutex);
    if (sink()) {
      sink()(buf);
      return;
    }
  }
  buf.push_back('\n');
  write_all(STDERR_FILENO, buf.data(), buf.size());
}

void set_log_sink(LogSink s) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(s);
}

}  // namespace qmr
