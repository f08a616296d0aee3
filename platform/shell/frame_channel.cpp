#include "platform/shell/frame_channel.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

namespace qmr::shell {
namespace {

constexpr std::size_t kHeader = 4;
constexpr std::size_t kReadChunk = 64 * 1024;
// Bounds one wake-up of the read watch, so that a peer that writes without
// pause cannot starve the rest of the main loop.
constexpr int kChunksPerWake = 16;
// A buffer grown by one large frame is given back once that frame is out.
constexpr std::size_t kKeptCapacity = 1024 * 1024;
// What a failed write still reads before reporting the close: more than a
// socket's buffer holds.
constexpr int kChunksBeforeWriteFailure = 256;
constexpr int kMaxIov = 64;
constexpr char kPeerGone[] = "fermé par l'autre côté";

std::uint64_t load_le(const char* p, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void store_le(char* out, std::uint64_t v, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void append_le(std::string& out, std::uint64_t v, std::size_t bytes) {
  char buffer[8];
  store_le(buffer, v, bytes);
  out.append(buffer, bytes);
}

std::string error_text(int err) {
  if (err == EPIPE || err == ECONNRESET) return kPeerGone;
  return g_strerror(err);
}

}  // namespace

struct FrameChannel::State : std::enable_shared_from_this<FrameChannel::State> {
  struct Out {
    char header[kHeader];
    std::string body;
  };

  int fd = -1;
  std::size_t max_frame = 0;
  FrameHandler on_frame;
  CloseHandler on_close;
  GMainContext* context = nullptr;
  GSource* read_source = nullptr;
  GSource* write_source = nullptr;
  std::string in;
  std::size_t in_pos = 0;
  std::deque<Out> out;
  std::size_t out_pos = 0;  // bytes of out.front() (header included) already written
  std::size_t pending = 0;

  ~State() {
    shut();
    if (context) g_main_context_unref(context);
  }

  bool open() const { return fd >= 0; }

  GSource* watch(GIOCondition condition, GUnixFDSourceFunc callback) {
    GSource* source = g_unix_fd_source_new(fd, condition);
    g_source_set_callback(source, G_SOURCE_FUNC(callback), this, nullptr);
    g_source_attach(source, context);
    return source;
  }

  static void drop(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }

  void shut() {
    drop(read_source);
    drop(write_source);
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::string().swap(in);
    in_pos = 0;
    out.clear();
    out_pos = 0;
    pending = 0;
  }

  void fail(std::string reason) {
    if (!open()) return;
    shut();
    CloseHandler handler = std::move(on_close);
    on_close = nullptr;
    if (handler) handler(std::move(reason));
  }

  // Callbacks hold the state while they run: a handler may destroy the
  // channel, and the loop must then find a closed state, not freed memory.
  static gboolean on_readable_cb(int, GIOCondition, gpointer data) {
    std::shared_ptr<State> keep = static_cast<State*>(data)->shared_from_this();
    keep->on_readable();
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_writable_cb(int, GIOCondition, gpointer data) {
    std::shared_ptr<State> keep = static_cast<State*>(data)->shared_from_this();
    keep->on_writable();
    return G_SOURCE_CONTINUE;
  }

  // Hang-up and error conditions also land here: recv then returns what is
  // still buffered, and only after that the end or the error.
  void on_readable(int max_chunks = kChunksPerWake) {
    for (int i = 0; i < max_chunks && open(); ++i) {
      const std::size_t old = in.size();
      in.resize(old + kReadChunk);
      const ssize_t n = ::recv(fd, in.data() + old, kReadChunk, 0);
      const int err = errno;
      in.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        if (!deliver()) return;
      } else if (n == 0) {
        fail(kPeerGone);
        return;
      } else if (err == EAGAIN || err == EWOULDBLOCK) {
        return;
      } else if (err != EINTR) {
        fail(error_text(err));
        return;
      }
    }
  }

  // Hands every complete frame to on_frame. False once the channel closed,
  // possibly from inside the handler.
  bool deliver() {
    while (open()) {
      const std::size_t available = in.size() - in_pos;
      if (available < kHeader) break;
      const auto length = static_cast<std::size_t>(load_le(in.data() + in_pos, kHeader));
      if (length > max_frame) {
        fail("trame trop longue (" + std::to_string(length) + " octets)");
        return false;
      }
      if (available - kHeader < length) break;
      std::string frame(in, in_pos + kHeader, length);
      in_pos += kHeader + length;
      if (on_frame) on_frame(std::move(frame));
    }
    if (!open()) return false;
    if (in_pos == in.size()) {
      if (in.capacity() > kKeptCapacity) std::string().swap(in);
      in.clear();
    } else {
      in.erase(0, in_pos);
    }
    in_pos = 0;
    return true;
  }

  void on_writable() {
    if (int err = write_queued()) {
      // Frames the peer sent before it went away still reach the handler.
      on_readable(kChunksBeforeWriteFailure);
      fail(error_text(err));
      return;
    }
    if (out.empty()) drop(write_source);
  }

  // Writes until the queue is empty or the socket is full. Returns 0, or the
  // errno of a failed write (what failed stays queued).
  int write_queued() {
    while (!out.empty()) {
      iovec iov[kMaxIov];
      int count = 0;
      std::size_t skip = out_pos;
      for (auto it = out.begin(); it != out.end() && count + 2 <= kMaxIov; ++it, skip = 0) {
        if (skip < kHeader) iov[count++] = {it->header + skip, kHeader - skip};
        const std::size_t body_skip = skip > kHeader ? skip - kHeader : 0;
        if (body_skip < it->body.size()) iov[count++] = {it->body.data() + body_skip, it->body.size() - body_skip};
      }
      msghdr message{};
      message.msg_iov = iov;
      message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
      // MSG_NOSIGNAL: a vanished peer is an error to report, not SIGPIPE.
      const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return 0;
        return err;
      }
      consume(static_cast<std::size_t>(n));
    }
    return 0;
  }

  void consume(std::size_t n) {
    pending -= n;
    while (n > 0) {
      const std::size_t left = kHeader + out.front().body.size() - out_pos;
      if (n < left) {
        out_pos += n;
        return;
      }
      n -= left;
      out.pop_front();
      out_pos = 0;
    }
  }
};

FrameChannel::FrameChannel(int fd, std::size_t max_frame, FrameHandler on_frame, CloseHandler on_close)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.max_frame = max_frame;
  s.on_frame = std::move(on_frame);
  s.on_close = std::move(on_close);
  s.context = g_main_context_ref_thread_default();
  if (fd < 0) return;
  s.fd = fd;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  s.read_source =
      s.watch(static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &State::on_readable_cb);
}

FrameChannel::~FrameChannel() { state_->shut(); }

bool FrameChannel::send(std::string frame) {
  State& s = *state_;
  if (!s.open() || frame.size() > s.max_frame || frame.size() > UINT32_MAX) return false;
  State::Out item;
  store_le(item.header, frame.size(), kHeader);
  item.body = std::move(frame);
  s.pending += kHeader + item.body.size();
  s.out.push_back(std::move(item));
  if (!s.write_source) {
    // Nothing was waiting: write at once and watch only for what the socket
    // did not take. A failed write stays queued; the watch meets the error
    // again and reports it, so no handler runs inside send().
    s.write_queued();
    if (!s.out.empty()) s.write_source = s.watch(static_cast<GIOCondition>(G_IO_OUT | G_IO_HUP | G_IO_ERR),
                                                 &State::on_writable_cb);
  }
  return true;
}

bool FrameChannel::is_open() const { return state_->open(); }

std::size_t FrameChannel::pending() const { return state_->pending; }

void FrameChannel::close() { state_->shut(); }

FrameWriter::FrameWriter(std::uint8_t kind) { body_.push_back(static_cast<char>(kind)); }

FrameWriter& FrameWriter::u64(std::uint64_t v) {
  append_le(body_, v, 8);
  return *this;
}

FrameWriter& FrameWriter::i32(std::int32_t v) {
  append_le(body_, static_cast<std::uint32_t>(v), 4);
  return *this;
}

FrameWriter& FrameWriter::boolean(bool v) {
  body_.push_back(v ? 1 : 0);
  return *this;
}

FrameWriter& FrameWriter::str(std::string_view s) {
  append_le(body_, s.size(), 4);
  body_.append(s);
  return *this;
}

std::string FrameWriter::take() { return std::move(body_); }

FrameReader::FrameReader(std::string_view frame) : frame_(frame), ok_(!frame.empty()) {}

std::uint8_t FrameReader::kind() const { return frame_.empty() ? 0 : static_cast<std::uint8_t>(frame_[0]); }

const char* FrameReader::take(std::size_t n) {
  if (!ok_ || frame_.size() - pos_ < n) {
    ok_ = false;
    return nullptr;
  }
  const char* p = frame_.data() + pos_;
  pos_ += n;
  return p;
}

std::uint64_t FrameReader::u64() {
  const char* p = take(8);
  return p ? load_le(p, 8) : 0;
}

std::int32_t FrameReader::i32() {
  const char* p = take(4);
  return p ? static_cast<std::int32_t>(static_cast<std::uint32_t>(load_le(p, 4))) : 0;
}

bool FrameReader::boolean() {
  const char* p = take(1);
  return p && *p != 0;
}

std::string FrameReader::str() {
  const char* p = take(4);
  if (!p) return {};
  const auto length = static_cast<std::size_t>(load_le(p, 4));
  const char* bytes = take(length);
  return bytes ? std::string(bytes, length) : std::string();
}

bool FrameReader::ok() const { return ok_; }

bool FrameReader::done() const { return ok_ && pos_ == frame_.size(); }

}  // namespace qmr::shell
