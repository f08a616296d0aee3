// The menu-bar icon's pixels as panels show them: the fallback image on a
// black and on a white panel, and the symbolic image loaded through GTK's icon
// theme the way tray hosts load it, recoloured and as drawn.
//
// The measure: of the pixels an image covers (alpha at least 90 %), the share
// whose colour, composited on the panel, has a WCAG 2 contrast ratio of at
// least 3:1 with the panel (the ratio WCAG 2.1 asks of graphical objects a user
// needs to see). A glyph drawn in one colour scores all or nothing; a dark
// glyph in a light halo scores its halo on black and its core on white.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <utility>

#include "fakes/test_support.hpp"
#include "icons/icons.hpp"

namespace qmr {
namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
// At least this share of an icon must stand out from either panel.
constexpr double kMinShare = 0.4;

double luminance(Rgb c) {
  auto linear = [](double v) {
    v /= 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

double contrast(Rgb a, Rgb b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Standing {
  int solid = 0;         // pixels covered at least 90 %
  int standing_out = 0;  // of those, the ones at 3:1 or more from the panel
  double share() const { return solid ? static_cast<double>(standing_out) / solid : 0.0; }
};

std::ostream& operator<<(std::ostream& os, const Standing& s) {
  return os << s.standing_out << " of " << s.solid << " pixels stand out (" << s.share() << ")";
}

template <class F>
void each_solid_pixel(GdkPixbuf* image, F&& f) {
  ASSERT_EQ(gdk_pixbuf_get_n_channels(image), 4);
  const guchar* data = gdk_pixbuf_read_pixels(image);
  int stride = gdk_pixbuf_get_rowstride(image);
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* p = data + y * stride + x * 4;
      if (p[3] >= 230) f(Rgb{double(p[0]), double(p[1]), double(p[2])}, p[3] / 255.0);
    }
  }
}

Standing on_panel(GdkPixbuf* image, Rgb panel) {
  Standing s;
  each_solid_pixel(image, [&](Rgb c, double a) {
    Rgb seen{a * c.r + (1 - a) * panel.r, a * c.g + (1 - a) * panel.g, a * c.b + (1 - a) * panel.b};
    ++s.solid;
    if (contrast(seen, panel) >= 3.0) ++s.standing_out;
  });
  return s;
}

GdkPixbuf* decode(std::span<const uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) && gdk_pixbuf_loader_close(loader, &err);
  GdkPixbuf* image = ok ? GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader))) : nullptr;
  if (err) ADD_FAILURE() << err->message;
  g_clear_error(&err);
  g_object_unref(loader);
  return image;
}

TEST(TrayIcon, FallbackImageStandsOutOnBlackAndOnWhitePanels) {
  GdkPixbuf* image = decode(tray_icon_png());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 44);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 44);
  for (auto [name, panel] : {std::pair{"black", kBlack}, std::pair{"white", kWhite}}) {
    Standing s = on_panel(image, panel);
    EXPECT_GE(s.solid, 300) << "a glyph, not a speck";
    EXPECT_GE(s.share(), kMinShare) << "on a " << name << " panel: " << s;
    std::printf("fallback image on %s: %d of %d covered pixels at 3:1 or more (%.0f %%)\n", name, s.standing_out,
                s.solid, 100 * s.share());
  }
  g_object_unref(image);
}

// The folder the indicator points hosts at, with the symbolic image in it.
class SymbolicIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svg = tray_icon_symbolic_svg();
    std::ofstream(dir.path() / "tray-main-symbolic.svg", std::ios::binary)
        .write(reinterpret_cast<const char*>(svg.data()), static_cast<std::streamsize>(svg.size()));
    theme = gtk_icon_theme_new();
    const gchar* path[] = {dir.path().c_str()};
    gtk_icon_theme_set_search_path(theme, path, 1);
    info = gtk_icon_theme_lookup_icon(theme, "tray-main-symbolic", 44, GTK_ICON_LOOKUP_FORCE_SIZE);
    ASSERT_NE(info, nullptr) << "no tray-main-symbolic in the icon theme path";
  }
  void TearDown() override {
    if (info) g_object_unref(info);
    g_object_unref(theme);
  }
  test::TempDir dir;
  GtkIconTheme* theme = nullptr;
  GtkIconInfo* info = nullptr;
};

TEST_F(SymbolicIcon, HostsRecolourItToThePanelsTextColour) {
  EXPECT_TRUE(gtk_icon_info_is_symbolic(info));
  // The text colours of a dark and of a light panel, then one that no panel
  // uses, to see that the glyph takes whatever colour it is given.
  const struct {
    const char* text;
    const char* panel_name;
    Rgb panel;
  } cases[] = {{"#ffffff", "black", kBlack}, {"#2e3436", "white", kWhite}, {"#c01c28", nullptr, {}}};
  for (const auto& c : cases) {
    GdkRGBA fg;
    ASSERT_TRUE(gdk_rgba_parse(&fg, c.text));
    gboolean was_symbolic = FALSE;
    GError* err = nullptr;
    GdkPixbuf* image = gtk_icon_info_load_symbolic(info, &fg, nullptr, nullptr, nullptr, &was_symbolic, &err);
    ASSERT_NE(image, nullptr) << (err ? err->message : "");
    EXPECT_TRUE(was_symbolic);
    int off_colour = 0;
    each_solid_pixel(image, [&](Rgb p, double) {
      if (std::abs(p.r - fg.red * 255) > 2 || std::abs(p.g - fg.green * 255) > 2 || std::abs(p.b - fg.blue * 255) > 2)
        ++off_colour;
    });
    EXPECT_EQ(off_colour, 0) << "pixels not in " << c.text;
    if (c.panel_name != nullptr) {
      Standing s = on_panel(image, c.panel);
      EXPECT_GE(s.share(), kMinShare) << c.text << " on a " << c.panel_name << " panel: " << s;
    }
    g_object_unref(image);
  }
}

TEST_F(SymbolicIcon, ShownAsDrawnItStandsOutOnBlackAndOnWhitePanels) {
  GError* err = nullptr;
  GdkPixbuf* image = gtk_icon_info_load_icon(info, &err);
  ASSERT_NE(image, nullptr) << (err ? err->message : "");
  for (auto [name, panel] : {std::pair{"black", kBlack}, std::pair{"white", kWhite}}) {
    Standing s = on_panel(image, panel);
    EXPECT_GE(s.solid, 300);
    EXPECT_GE(s.share(), kMinShare) << "on a " << name << " panel: " << s;
    std::printf("symbolic image as drawn on %s: %d of %d covered pixels at 3:1 or more (%.0f %%)\n", name,
                s.standing_out, s.solid, 100 * s.share());
  }
  g_object_unref(image);
}

}  // namespace
}  // namespace qmr
