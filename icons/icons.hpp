// Images built into the executable.
#pragma once

#include <cstdint>
#include <span>

namespace qmr {

// The menu-bar fingerprint, a 44x44 PNG (22 pt at 2x): black inside a white
// halo, visible on dark and light panels; what hosts show when they do not
// recolour the symbolic image.
std::span<const uint8_t> tray_icon_png();

// The same glyph as a symbolic SVG (filled shapes in one colour), which tray
// hosts recolour to the panel's text colour.
std::span<const uint8_t> tray_icon_symbolic_svg();

// The default window icon: 32x32, RGBA 8 bits a channel, rows top to bottom.
std::span<const uint8_t> window_icon_rgba();

}  // namespace qmr
