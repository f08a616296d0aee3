// Images built into the executable.
#pragma once

#include <cstdint>
#include <span>

namespace qmr {

// The menu-bar fingerprint, a 44x44 PNG (22 pt at 2x).
std::span<const uint8_t> tray_icon_png();

// The default window icon: 32x32, RGBA 8 bits a channel, rows top to bottom.
std::span<const uint8_t> window_icon_rgba();

}  // namespace qmr
