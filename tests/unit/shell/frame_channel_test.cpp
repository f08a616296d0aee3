// The framed channel between the agent and its window process, over real
// socketpairs and a private main context: frames of every size both ways,
// frames cut at every byte, the peer going away, oversize lengths, handlers
// that destroy the channel, and the frame body helpers.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/frame_channel.hpp"

namespace qmr::shell {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The reason on_close must receive in all three ways the peer can go away below: an orderly end, a
// reset and a broken pipe all have to report this same text.
constexpr char kPeerGone[] = "fermé par l'autre côté";

// Owns the test's raw end of a pair. A test that closes early swaps in -1 with std::exchange, so
// the destructor does not close a descriptor number that may have been reused since.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Both ends of a fresh stream socketpair; the first goes to a channel.
std::pair<int, int> socket_pair() {
  int sv[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}

// Bytes that differ from frame to frame, so a swap or a shift shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  // i * 31 alone repeats every 256 bytes. The i / 251 term grows by 1 or 2 over that distance, so
  // data shifted by a whole 256-byte block still compares unequal.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xff);
  return s;
}

// Least significant byte first: 1001 is 0x3e9 and becomes e9 03 00 00. It is built by hand, so the
// tests check the wire format without relying on the channel's own encoding.
std::string header(std::uint32_t length) {
  std::string h;
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return h;
}

std::string wire(const std::string& body) { return header(static_cast<std::uint32_t>(body.size())) + body; }

// Splits raw bytes read from a channel back into frames.
std::vector<std::string> unwire(const std::string& bytes) {
  std::vector<std::string> frames;
  std::size_t pos = 0;
  // pos moves only past a frame known to be whole, so it never exceeds bytes.size() and this
  // unsigned subtraction cannot wrap.
  while (bytes.size() - pos >= 4) {
    std::uint32_t length = 0;
    // Goes from the top byte down, so 05 00 00 00 gives 5. The cast matters for bytes of 0x80 and
    // above, which a signed char would extend into the upper bits.
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[pos + i]);
    if (bytes.size() - pos - 4 < length) break;
    frames.push_back(bytes.substr(pos + 4, length));
    pos += 4 + length;
  }
  // A cut header or a body shorter than its length ends the loop early and leaves pos short of the
  // end.
  EXPECT_EQ(pos, bytes.size()) << "bytes left after the last whole frame";
  return frames;
}

// Compares without printing megabytes on a failure.
void expect_frames(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // A fatal assertion returns from this helper only. That keeps got[i] in range below, but the
  // calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(got[i] == want[i]) << "frame " << i << ": " << got[i].size() << " bytes, want " << want[i].size();
  }
}

// A single write with no retry: callers pass about 1 kB at most to a blocking socket, so a short
// count is treated as a failure.
void write_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// What one channel's handlers saw.
struct Seen {
  std::vector<std::string> frames;
  std::vector<std::string> closes;
  // Taken at the moment on_close runs. The final number of frames alone could not show whether
  // some arrived after the close.
  std::size_t frames_at_close = 0;

  // The handlers keep a pointer to this object, so a Seen must outlive its channel. The tests
  // declare it first, which makes the channel the first of the two to be destroyed.
  FrameChannel::FrameHandler on_frame() {
    return [this](std::string frame) { frames.push_back(std::move(frame)); };
  }
  FrameChannel::CloseHandler on_close() {
    return [this](std::string reason) {
      frames_at_close = frames.size();
      closes.push_back(std::move(reason));
    };
  }
};

class FrameChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    // Done before the test body builds a channel. Only context_ is iterated by the tests, so
    // handlers run only if the channel's sources are attached to it.
    g_main_context_push_thread_default(context_);
  }
  void TearDown() override {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Iterates the private context until `done` holds, at most 5 s.
  bool run_until(const std::function<bool()>& done) {
    // A short tick so that a blocking iteration comes back to check `done`.
    GSource* tick = g_timeout_source_new(10);
    // Returning G_SOURCE_CONTINUE keeps the tick alive. If it were removed after its first run, a
    // later blocking iteration with nothing ready could sleep past the deadline.
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context_);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context_, TRUE);
    // Destroying detaches the tick from the context, which holds its own reference; the unref then
    // drops the one from g_timeout_source_new. With the unref alone, the tick would go on waking
    // the context.
    g_source_destroy(tick);
    g_source_unref(tick);
    // Asked again so that a condition met by the last iteration counts even when the deadline has
    // passed. `done` is therefore called many times and must not change what it tests.
    return done();
  }

  // A few rounds of whatever is ready, without waiting.
  void settle() {
    // Used after the expected events have arrived, to give a surplus frame or a second close the
    // chance to show up.
    for (int i = 0; i < 5; ++i) g_main_context_iteration(context_, FALSE);
  }

  GMainContext* context_ = nullptr;
};

TEST_F(FrameChannelTest, FramesOfEverySizeGoBothWaysInOrder) {
  auto [a, b] = socket_pair();
  Seen left_seen, right_seen;
  // The 4 MiB limit leaves room for the largest frame in the table, 3 MiB.
  FrameChannel left(a, 4u << 20, left_seen.on_frame(), left_seen.on_close());
  FrameChannel right(b, 4u << 20, right_seen.on_frame(), right_seen.on_close());

  // Small frames sent back to back arrive several to a read; the large ones
  // span many reads and fill the socket.
  const std::size_t sizes[] = {0, 1, 2, 3, 4, 5, 0, 1000, 65535, 65536, 65537, 1u << 20, 0, 1, 3u << 20, 7};
  std::vector<std::string> to_right, to_left;
  unsigned seed = 0;
  // Both directions are loaded before the loop runs at all, so send() has to queue what the socket
  // does not take. Each of the 32 frames gets its own seed, odd for left and even for right, so a
  // non-empty frame that is swapped or sent back to its sender fails the comparison.
  for (std::size_t size : sizes) {
    to_right.push_back(pattern(size, ++seed));
    to_left.push_back(pattern(size, ++seed));
    ASSERT_TRUE(left.send(to_right.back()));
    ASSERT_TRUE(right.send(to_left.back()));
  }
  // More than 4 MiB has been sent with nobody reading, far beyond what the socket buffer takes.
  EXPECT_GT(left.pending(), 0u);

  ASSERT_TRUE(run_until([&] {
    // Uses >= so that a surplus frame ends the wait and is then caught by the size check in
    // expect_frames.
    return right_seen.frames.size() >= to_right.size() && left_seen.frames.size() >= to_left.size();
  }));
  expect_frames(right_seen.frames, to_right);
  expect_frames(left_seen.frames, to_left);
  EXPECT_EQ(left.pending(), 0u);
  EXPECT_EQ(right.pending(), 0u);
  EXPECT_TRUE(left_seen.closes.empty());
  EXPECT_TRUE(right_seen.closes.empty());
  EXPECT_TRUE(left.is_open() && right.is_open());
}

TEST_F(FrameChannelTest, LargeFrameWaitsForASlowReaderAndTheLoopThenGoesIdle) {
  auto [a, raw] = socket_pair();
  Fd peer{raw};
  Seen seen;
  FrameChannel channel(a, 32u << 20, seen.on_frame(), seen.on_close());

  const std::vector<std::string> sent = {pattern(20u << 20, 1), "after", ""};
  for (const auto& frame : sent) ASSERT_TRUE(channel.send(frame));
  // Three 4-byte headers and the bodies: 12 + 20971520 + 5 + 0 = 20971537 bytes.
  const std::size_t total = 4 * sent.size() + sent[0].size() + sent[1].size();
  // send() returned at once although the socket holds far less.
  EXPECT_GT(channel.pending(), 0u);
  EXPECT_LE(channel.pending(), total);

  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.size() < total && std::chrono::steady_clock::now() < deadline) {
    // Writer and reader share this thread, so neither step may block: the channel can write more
    // only after the recv below has made room, and the recv finds data only after the channel has
    // written.
    g_main_context_iteration(context_, FALSE);
    char buffer[16 * 1024];
    const ssize_t n = ::recv(raw, buffer, sizeof buffer, MSG_DONTWAIT);
    // A negative result here usually means that nothing has arrived yet, so it is skipped; the
    // deadline ends the loop if the bytes never come.
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(got.size(), total);
  expect_frames(unwire(got), sent);
  EXPECT_EQ(channel.pending(), 0u);
  // Nothing queued, nothing to read: no source may be ready (a write watch
  // left behind would spin here).
  EXPECT_FALSE(g_main_context_iteration(context_, FALSE));
  EXPECT_TRUE(seen.closes.empty());
}

TEST_F(FrameChannelTest, FramesCutAtEveryByteArriveWholeAndOnTime) {
  auto [a, raw] = socket_pair();
  Fd peer{raw};
  Seen seen;
  FrameChannel channel(a, 1024, seen.on_frame(), seen.on_close());

  const std::vector<std::string> frames = {"", "a", "hello", pattern(300, 2), ""};
  std::string bytes;
  // ends[k] is the stream offset just after frame k: 4, 9, 18, 322 and 326 for these five frames.
  std::vector<std::size_t> ends;
  for (const auto& f : frames) {
    bytes += wire(f);
    ends.push_back(bytes.size());
  }
  std::size_t complete = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_EQ(::write(raw, &bytes[i], 1), 1);
    // One iteration per byte has to be enough. The count is compared after each byte, so a frame
    // delivered early fails just as one delivered a round late does: the first, empty frame must
    // appear exactly when its fourth header byte is in.
    g_main_context_iteration(context_, FALSE);
    while (complete < ends.size() && ends[complete] <= i + 1) ++complete;
    ASSERT_EQ(seen.frames.size(), complete) << "after byte " << i;
  }
  expect_frames(seen.frames, frames);
  EXPECT_TRUE(seen.closes.empty());
}

TEST_F(FrameChannelTest, PeerGoneClosesOnceAfterTheFramesItSent) {
  enum class Way { Close, CloseLeavingOurFrameUnread, StopReadingThenWeWrite };
  const struct {
    const char* name;
    Way way;
  } cases[] = {
      {"peer closes", Way::Close},
      {"peer closes with our frame unread (reset)", Way::CloseLeavingOurFrameUnread},
      {"peer stops reading, our write fails (broken pipe)", Way::StopReadingThenWeWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, raw] = socket_pair();
    Fd peer{raw};
    Seen seen;
    FrameChannel channel(a, 1024, seen.on_frame(), seen.on_close());

    const std::string lost = wire("lost");
    // The last frame is cut after its header and "lo", two of the four bytes announced. It must be
    // dropped without reaching on_frame.
    write_all(raw, wire("one") + wire("") + wire("three") + lost.substr(0, 6));
    switch (c.way) {
      case Way::Close:
        ::close(std::exchange(peer.fd, -1));
        break;
      case Way::CloseLeavingOurFrameUnread:
        ASSERT_TRUE(channel.send("unread"));
        // Nothing pending means the frame already sits in the peer's receive buffer. Closing a
        // Unix stream socket that holds unread data is what makes our end see a reset rather than
        // a plain end of stream.
        ASSERT_EQ(channel.pending(), 0u);
        ::close(std::exchange(peer.fd, -1));
        break;
      case Way::StopReadingThenWeWrite:
        // Without MSG_NOSIGNAL this write would kill the test with SIGPIPE.
        ASSERT_EQ(::shutdown(raw, SHUT_RD), 0);
        // send() still answers true although the peer no longer reads. The failure is reported
        // through on_close, and only after the three whole frames already waiting have been
        // delivered.
        ASSERT_TRUE(channel.send("nobody reads this"));
        break;
    }
    ASSERT_TRUE(run_until([&] { return !seen.closes.empty(); }));
    settle();
    // Compared as a whole list, so a second close, even with the same reason, would fail.
    EXPECT_EQ(seen.closes, std::vector<std::string>{kPeerGone});
    EXPECT_EQ(seen.frames, (std::vector<std::string>{"one", "", "three"}));
    EXPECT_EQ(seen.frames_at_close, 3u);
    EXPECT_FALSE(channel.is_open());
    EXPECT_FALSE(channel.send("late"));
    EXPECT_EQ(channel.pending(), 0u);
  }
}

TEST_F(FrameChannelTest, OversizeLengthsCloseTheChannelAndOversizeSendsAreRefused) {
  constexpr std::size_t kMax = 1000;
  // One above the limit, and the largest value the header can hold. Adding the 4 header bytes to
  // 0xffffffff in 32 bits would wrap to 3, so such a sum could pass a size check.
  for (std::uint32_t announced : {1001u, 0xffffffffu}) {
    SCOPED_TRACE(announced);
    auto [a, raw] = socket_pair();
    Fd peer{raw};
    Seen seen;
    FrameChannel channel(a, kMax, seen.on_frame(), seen.on_close());

    const std::string largest = pattern(kMax, 3);
    // A body of exactly kMax bytes must still be delivered. The next header is refused on its
    // length alone: only 3 bytes of that body ever arrive, so a channel waiting for the rest would
    // never close.
    write_all(raw, wire(largest) + header(announced) + "xyz");
    ASSERT_TRUE(run_until([&] { return !seen.closes.empty(); }));
    settle();
    expect_frames(seen.frames, {largest});
    // The length is printed as an unsigned number, so the second case must read 4294967295.
    EXPECT_EQ(seen.closes, std::vector<std::string>{"trame trop longue (" + std::to_string(announced) + " octets)"});
    EXPECT_FALSE(channel.is_open());
  }

  auto [a, raw] = socket_pair();
  Fd peer{raw};
  Seen seen;
  FrameChannel channel(a, kMax, seen.on_frame(), seen.on_close());
  // Refusing our own oversize frame queues nothing and leaves the channel usable, unlike an
  // oversize length from the peer, which closes it.
  EXPECT_FALSE(channel.send(std::string(kMax + 1, 'x')));
  EXPECT_EQ(channel.pending(), 0u);
  EXPECT_TRUE(channel.send(std::string(kMax, 'x')));
  char buffer[2 * kMax];
  // No loop iteration has run, so send() itself must have written these 1004 bytes. The buffer has
  // room for more, so bytes left over from the refused frame would change the count.
  EXPECT_EQ(::recv(raw, buffer, sizeof buffer, MSG_DONTWAIT), static_cast<ssize_t>(4 + kMax));
  EXPECT_TRUE(channel.is_open());
}

TEST_F(FrameChannelTest, HandlersMayCloseOrDestroyTheChannel) {
  enum class When { FirstFrame, Close, CloseAfterFailedWrite };
  enum class Do { Destroy, Close };
  const struct {
    const char* name;
    When when;
    Do action;
  } cases[] = {
      {"destroyed by on_frame, more frames in the same read", When::FirstFrame, Do::Destroy},
      {"closed by on_frame, more frames in the same read", When::FirstFrame, Do::Close},
      {"destroyed by on_close", When::Close, Do::Destroy},
      {"destroyed by on_close after a failed write", When::CloseAfterFailedWrite, Do::Destroy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, raw] = socket_pair();
    Fd peer{raw};
    std::unique_ptr<FrameChannel> channel;
    std::size_t frames = 0, closes = 0;
    // Runs inside a handler, and reset() destroys the channel that is calling it. The handlers
    // touch none of their captures after act() returns, because the function objects holding them
    // may be gone by then; act itself lives in the test.
    auto act = [&] {
      if (c.action == Do::Destroy) channel.reset();
      else channel->close();
    };
    channel = std::make_unique<FrameChannel>(
        a, 1024,
        [&](std::string) {
          ++frames;
          if (c.when == When::FirstFrame) act();
        },
        [&](std::string) {
          ++closes;
          act();
        });

    // All three frames are written before the loop runs, so they can come in together and the
    // first handler call happens with two more frames waiting.
    write_all(raw, wire("first") + wire("second") + wire("third"));
    if (c.when == When::Close) ::close(std::exchange(peer.fd, -1));
    if (c.when == When::CloseAfterFailedWrite) {
      ASSERT_EQ(::shutdown(raw, SHUT_RD), 0);
      ASSERT_TRUE(channel->send("refused"));
    }

    // A channel closed or destroyed by its first frame must hold back the other two, and on_close
    // stays silent because the test ended the channel itself. In the other cases the peer's end is
    // reported once, after all three frames.
    const std::size_t want_frames = c.when == When::FirstFrame ? 1 : 3;
    const std::size_t want_closes = c.when == When::FirstFrame ? 0 : 1;
    ASSERT_TRUE(run_until([&] { return frames >= want_frames && closes >= want_closes; }));
    settle();
    EXPECT_EQ(frames, want_frames);
    EXPECT_EQ(closes, want_closes);
    if (c.action == Do::Destroy) {
      EXPECT_TRUE(channel == nullptr);
    } else {
      ASSERT_NE(channel, nullptr);
      EXPECT_FALSE(channel->is_open());
      EXPECT_FALSE(channel->send("x"));
    }
  }
}

TEST_F(FrameChannelTest, ClosingByHandDropsTheQueueAndCallsNoHandler) {
  {
    auto [a, raw] = socket_pair();
    Fd peer{raw};
    Seen seen;
    FrameChannel channel(a, 8u << 20, seen.on_frame(), seen.on_close());
    // Nobody reads the other end, so most of these 4 MiB stay in the channel's queue.
    ASSERT_TRUE(channel.send(pattern(4u << 20, 4)));
    ASSERT_GT(channel.pending(), 0u);
    channel.close();
    EXPECT_FALSE(channel.is_open());
    EXPECT_EQ(channel.pending(), 0u);
    EXPECT_FALSE(channel.send("x"));
    // The peer gets what the socket already held, then the end.
    char buffer[64 * 1024];
    ssize_t n = 0;
    while ((n = ::recv(raw, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    }
    // 0 is the end of the stream. A result of -1 would mean that the buffer is drained but the
    // channel's descriptor is still open.
    EXPECT_EQ(n, 0);
    settle();
    EXPECT_TRUE(seen.frames.empty());
    EXPECT_TRUE(seen.closes.empty());
  }
  {
    // Destroyed after the peer left but before the loop noticed.
    auto [a, raw] = socket_pair();
    // Declared outside the inner scope so that it outlives the channel and can still be checked
    // after the loop has run.
    Seen seen;
    {
      FrameChannel channel(a, 1024, seen.on_frame(), seen.on_close());
      write_all(raw, wire("unseen"));
      ::close(raw);
    }
    // The channel is gone, but its context still runs. A watch left attached would now be
    // dispatched for a destroyed object.
    settle();
    EXPECT_TRUE(seen.frames.empty());
    EXPECT_TRUE(seen.closes.empty());
  }
}

TEST(FrameBody, FieldsAreLittleEndianAndReadBack) {
  // -2 is stored in two's complement as fe ff ff ff, and "ab" follows its own 4-byte length. The
  // expected string needs its explicit size of 20 because the literal contains zero bytes, where a
  // plain C string would stop.
  EXPECT_EQ(FrameWriter(0x42).u64(0x0102030405060708).i32(-2).boolean(true).str("ab").take(),
            std::string("\x42"
                        "\x08\x07\x06\x05\x04\x03\x02\x01"
                        "\xfe\xff\xff\xff"
                        "\x01"
                        "\x02\x00\x00\x00"
                        "ab",
                        1 + 8 + 4 + 1 + 4 + 2));

  // Longer than 65535, so a length kept in 16 bits would come back as 4464.
  const std::string long_text(70000, 'z');
  const std::string body = FrameWriter(255)
                               .u64(UINT64_MAX)
                               .i32(INT32_MIN)
                               .i32(INT32_MAX)
                               .boolean(false)
                               .str("")
                               .str("déjà\0vu"s)
                               .str(long_text)
                               .u64(0)
                               .take();
  // The body carries no field types or names, so the reads must follow the order of the writes
  // exactly.
  FrameReader r(body);
  EXPECT_EQ(r.kind(), 255);
  EXPECT_EQ(r.u64(), UINT64_MAX);
  EXPECT_EQ(r.i32(), INT32_MIN);
  EXPECT_EQ(r.i32(), INT32_MAX);
  EXPECT_FALSE(r.boolean());
  EXPECT_EQ(r.str(), "");
  EXPECT_EQ(r.str(), "déjà\0vu"s);
  EXPECT_EQ(r.str(), long_text);
  EXPECT_EQ(r.u64(), 0u);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.done());

  FrameReader kind_only(std::string_view("\x07", 1));
  EXPECT_EQ(kind_only.kind(), 7);
  EXPECT_TRUE(kind_only.done());
  // The body has a kind, one boolean and a spare byte. ok() only says that the reads so far
  // fitted, while done() also requires that nothing is left, which is how trailing bytes are
  // noticed.
  FrameReader longer(std::string_view("\x07\x01\x00", 3));
  EXPECT_TRUE(longer.boolean());
  EXPECT_TRUE(longer.ok());
  EXPECT_FALSE(longer.done());
}

TEST(FrameBody, ShortBodiesFailWithoutReadingPastTheEnd) {
  // Offsets where each part ends: kind 1, u64 9, i32 13, boolean 14, string length 18, text 22.
  // The thresholds checked in the loop come from these.
  const std::string full = FrameWriter(9).u64(77).i32(-5).boolean(true).str("tail").take();
  // Every cut of a valid body: the fields that fit read back, the first that
  // does not fails, and every later one gives the empty value.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A copy of exactly `cut` bytes, so ASan sees any read past it.
    const auto bytes = std::make_unique<char[]>(cut + 1);
    std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut), bytes.get());
    FrameReader r(std::string_view(bytes.get(), cut));
    const std::uint64_t a = r.u64();
    const std::int32_t b = r.i32();
    const bool c = r.boolean();
    const std::string d = r.str();
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.done());
    EXPECT_EQ(a, cut >= 9 ? 77u : 0u);
    EXPECT_EQ(b, cut >= 13 ? -5 : 0);
    EXPECT_EQ(c, cut >= 14);
    // With a cut of 18 to 21 the length 4 is readable but the text is not complete. The result is
    // still empty, never a partial "tai".
    EXPECT_EQ(d, "");
  }

  // Each body is a kind byte, a 4-byte length and 4 more bytes. The lengths are 0x7fffffff and 5,
  // so the second asks for just one byte too many.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"length far past the end", std::string("\x01\xff\xff\xff\x7f" "abc\x01", 9)},
      {"length one past the end", std::string("\x01\x05\x00\x00\x00" "abc\x01", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader r(c.body);
    EXPECT_EQ(r.str(), "");
    EXPECT_FALSE(r.ok());
    // A byte is left, but a failed reader stays failed.
    EXPECT_FALSE(r.boolean());
    EXPECT_EQ(r.u64(), 0u);
    EXPECT_FALSE(r.ok());
  }
}

}  // namespace
}  // namespace qmr::shell
