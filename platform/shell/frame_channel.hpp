// Messages between the agent and its window process: frames over one stream
// socket, read and written from the GLib main loop without ever blocking it.
// No GTK here, so both ends and the tests can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qmr::shell {

// One end of a stream socket that carries frames: a 4-byte little-endian length, then that many bytes.
// Reads and writes never block: a frame too big for the socket's buffer waits in a queue and goes out as the
// peer reads. Works on the thread-default GMainContext of the thread that builds it (sources attached there).
class FrameChannel {
 public:
  using FrameHandler = std::function<void(std::string frame)>;
  // Called once, when the channel closes by itself: peer gone (EOF, ECONNRESET, EPIPE), a read or write
  // error, or a frame announced longer than max_frame. `reason` is a short French text for the log.
  using CloseHandler = std::function<void(std::string reason)>;

  // Takes ownership of `fd` (sets O_NONBLOCK and FD_CLOEXEC on it).
  FrameChannel(int fd, std::size_t max_frame, FrameHandler on_frame, CloseHandler on_close);
  ~FrameChannel();  // removes its sources and closes the fd; calls no handler
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  // Queues one frame. Returns false (and queues nothing) when the channel is closed or the frame is
  // longer than max_frame.
  bool send(std::string frame);
  bool is_open() const;
  // Bytes queued and not yet written (for tests and back-pressure checks).
  std::size_t pending() const;
  // Closes now, without calling on_close; frames still queued are dropped.
  void close();

 private:
  struct State;
  // Shared with the main loop's callbacks, so that a handler may destroy the
  // channel while a callback is still running on its state.
  std::shared_ptr<State> state_;
};

// Helpers to build and read a frame's body: a kind byte, then fields.
class FrameWriter {
 public:
  explicit FrameWriter(std::uint8_t kind);
  FrameWriter& u64(std::uint64_t v);     // 8 bytes little-endian
  FrameWriter& i32(std::int32_t v);      // 4 bytes little-endian
  FrameWriter& boolean(bool v);          // 1 byte
  FrameWriter& str(std::string_view s);  // u32 length + bytes
  std::string take();                    // the frame body

 private:
  std::string body_;
};

class FrameReader {
 public:
  explicit FrameReader(std::string_view frame);  // frame must hold at least the kind byte, else ok() is false
  std::uint8_t kind() const;
  std::uint64_t u64();
  std::int32_t i32();
  bool boolean();
  std::string str();
  // False once any read went past the end (every later read returns 0 / false / "").
  bool ok() const;
  // True when ok() and every byte was read.
  bool done() const;

 private:
  // The next n bytes, or null (and the reader fails) when fewer are left.
  const char* take(std::size_t n);

  std::string_view frame_;
  std::size_t pos_ = 1;
  bool ok_ = true;
};

}  // namespace qmr::shell
