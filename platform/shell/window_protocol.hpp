// What the agent and its window's process say to each other over their
// socket pair: one frame per message, a kind byte, then the fields in the
// order listed (FrameWriter / FrameReader).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmr::shell::window_protocol {

// The window process finds its end of the socket pair in this variable.
inline constexpr const char* kFdVariable = "QMR_WINDOW_HOST_FD";
// Frames carry whole page states (a few MB with thousands of phones).
inline constexpr std::size_t kMaxFrame = std::size_t{256} << 20;
// What the window's process sends is small: a page's call, a path. The
// agent takes nothing larger from it.
inline constexpr std::size_t kMaxFrameToAgent = std::size_t{16} << 20;
// Sent frames the window's process has not read yet: past this it has
// stopped reading, and the agent ends it rather than hold its pages.
inline constexpr std::size_t kMaxUnread = std::size_t{64} << 20;

// Agent → window process.
enum ToHost : std::uint8_t {
  // title, page url, width (i32), height, min width, min height, resizable,
  // icon width (i32), icon height, icon RGBA bytes, the page number before
  // the first (u64), placed (bool), x, y, width, height (i32: where the last
  // window was, when placed). Builds the window, hidden, and loads the page.
  kOpen = 1,
  kShow = 2,  // focus (bool)
  kHide = 3,
  kUnminimize = 4,
  kFocus = 5,
  kEval = 6,   // page (u64), script: run in that page only
  kAsset = 7,  // request id (u64), found (bool), content type, body
};

// Window process → agent.
enum ToAgent : std::uint8_t {
  kCloseRequested = 1,  // the user asked to close the window
  kCommitted = 2,       // page (u64): a new document replaced the old one
  kMessage = 3,         // page (u64), page URI, text posted by the page
  kAssetRequest = 4,    // request id (u64), URI, path
  kPlace = 5,           // x, y, width, height (i32): where the window was as it hid
};

}  // namespace qmr::shell::window_protocol
