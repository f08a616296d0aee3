/*
 * Pins the values that build_app_manifest() compiles in: identity, window, update settings and
 * icons, along with the version parser. Most tests read one manifest that is built on first use
 * and then shared, so they must not change it. The update key is followed from its base64 setting
 * through the key file down to the raw key bytes, and is also compared with a key file on disk.
 * The icon tests look at pixels and PNG headers instead of comparing whole images.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "icons/icons.hpp"
#include "manifest/app_manifest.hpp"

namespace qmr {
namespace {

// Decodes one unbroken base64 text and gives an empty vector when OpenSSL refuses it. The buffer
// is larger than needed, since every 4 characters give at most 3 bytes.
std::vector<uint8_t> base64_decode(const std::string& text) {
  std::vector<uint8_t> out(text.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // For "QQ==" OpenSSL reports 3 bytes; the loop below takes off one for each of the two equals
  // signs, which leaves the single real byte.
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

class ManifestValues : public ::testing::Test {
 protected:
  static const AppManifest& manifest() {
    // Built on the first call and kept for the whole run, so references into it stay valid across
    // tests. An empty asset table is enough because no test here reads an asset.
    static const AppManifest m = build_app_manifest(AssetTable{});
    return m;
  }
};

TEST_F(ManifestValues, IdentityAndPackage) {
  const AppConfig& c = manifest().config;
  EXPECT_EQ(c.product_name, "Quillmere");
  EXPECT_EQ(c.version, "0.1.0");
  // Reverse-domain bundle identifier ending in ".desktop".
  EXPECT_EQ(c.identifier, "app.quillmere.desktop");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.macos_minimum_system_version, "10.13");
  // The vectors are compared element by element, so the order of the icons counts as well as their
  // names.
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                       "icons/128x128@2x.png", "icons/icon.icns",
                                                       "icons/icon.ico"}));
  EXPECT_FALSE(c.security.csp);
  EXPECT_FALSE(c.security.dev_csp);
  EXPECT_FALSE(c.security.isolation_page);
  EXPECT_FALSE(c.security.global_script_object);
  EXPECT_FALSE(c.tray_icon_configured);

  const PackageInfo& p = manifest().package;
  EXPECT_EQ(p.name, "Quillmere");
  EXPECT_EQ(p.authors, "Quillmere");
  EXPECT_EQ(p.crate_name, "quillmere-agent");
  EXPECT_EQ(p.description, "Quillmere, agent de bureau (macOS et Windows)");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 1u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
}

TEST_F(ManifestValues, DevServerIsDataOnly) {
  const DevServerUrl& u = manifest().config.dev_url;
  EXPECT_EQ(u.scheme, "http");
  // Both spellings of the local machine are accepted; the scheme, port and path are fixed.
  EXPECT_TRUE(u.host == "localhost" || u.host == "127.0.0.1") << u.host;
  EXPECT_EQ(u.port, 1420);
  EXPECT_EQ(u.path, "/");
  EXPECT_EQ(manifest().config.windows.at(0).page, "index.html");
}

TEST_F(ManifestValues, TheOneWindowMain) {
  ASSERT_EQ(manifest().config.windows.size(), 1u);
  const WindowConfig& w = manifest().config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quillmere");
  EXPECT_EQ(w.size.width, 1280);
  EXPECT_EQ(w.size.height, 800);
  EXPECT_EQ(w.min_size.width, 420);
  EXPECT_EQ(w.min_size.height, 560);
  EXPECT_FALSE(w.max_size);
  EXPECT_FALSE(w.centered);
  EXPECT_TRUE(w.created_at_start && w.visible && w.focused && w.focusable);
  EXPECT_FALSE(w.fullscreen || w.maximized);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.shadow);
  EXPECT_FALSE(w.hidden_title);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_FALSE(w.transparent || w.always_on_top || w.always_on_bottom || w.visible_on_all_workspaces ||
               w.content_protected || w.skip_taskbar);
  EXPECT_TRUE(w.link_previews && w.browser_accelerator_keys && w.general_autofill);
  EXPECT_FALSE(w.incognito || w.zoom_hotkeys || w.browser_extensions || w.javascript_disabled);
  EXPECT_FALSE(w.theme);
  EXPECT_FALSE(w.background_color);
}

TEST_F(ManifestValues, UpdaterIsTheOnlyExtensionSetting) {
  const auto& plugins = manifest().config.plugins;
  // A size of 1 together with at("updater") below rules out settings for any other extension.
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_FALSE(plugins.count("opener"));
  EXPECT_FALSE(plugins.count("autostart"));
  const nlohmann::json& updater = plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.size(), 2u);
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater["endpoints"][0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  // The placeholder stays for the update facility to fill in.
  EXPECT_TRUE(endpoint.ends_with("/desktop/{{target}}/latest.json")) << endpoint;
}

TEST_F(ManifestValues, UpdateKeyIsTheCommittedMinisignPublicKey) {
  const std::string pubkey = manifest().config.plugins.at("updater").at("pubkey").get<std::string>();
  // The key file has 113 bytes: a 55-character comment, a line break, 56 characters of key and a
  // line break. In base64 that makes 38 groups of 4, so 152 characters.
  ASSERT_EQ(pubkey.size(), 152u);
  const std::vector<uint8_t> file = base64_decode(pubkey);

  std::ifstream in(QMR_TEST_RELEASE_PUBKEY, std::ios::binary);
  // A file that can't be opened reads as empty, so it doesn't match a decoded key.
  const std::vector<uint8_t> committed{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(file, committed);

  const std::string text(file.begin(), file.end());
  const size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string comment = text.substr(0, nl);
  const std::string key_line = text.substr(nl + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  // The first line break after the key is also the last character, so nothing follows the key
  // line.
  EXPECT_EQ(key_line.find('\n'), key_line.size() - 1);
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key "));

  const std::vector<uint8_t> key = base64_decode(key_line.substr(0, key_line.size() - 1));
  // A minisign public key holds 2 bytes for the algorithm, 8 for the key id and 32 for the Ed25519
  // key.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  // The comment names the key id, printed as a little-endian number.
  char id[17];
  // Reads bytes 9 down to 2, which reverses the little-endian id. Each call writes two digits and
  // a terminator that the next call overwrites; the last terminator lands in id[16], which is why
  // the array has 17 places.
  for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02X", key[9 - i]);
  EXPECT_TRUE(comment.ends_with(id)) << comment;
}

TEST_F(ManifestValues, WindowIconIsADarkMarkOnAWhiteTile) {
  const RgbaImage& icon = manifest().default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 × 32 pixels with 4 bytes each.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba.data(), window_icon_rgba().data()) << "the pixels are referred to, not copied";
  size_t white = 0, dark = 0;
  for (size_t i = 0; i < icon.rgba.size(); i += 4) {
    const auto r = icon.rgba[i], g = icon.rgba[i + 1], b = icon.rgba[i + 2], a = icon.rgba[i + 3];
    // The limits leave room for smoothed edges: a pixel that is neither nearly white nor nearly
    // black counts for neither side. Out of 1024 pixels, more than 200 must be white and more than
    // 100 dark.
    if (a == 255 && r > 240 && g > 240 && b > 240) ++white;
    if (a > 200 && r < 80 && g < 80 && b < 80) ++dark;
  }
  EXPECT_GT(white, 200u);
  EXPECT_GT(dark, 100u);
}

TEST(ManifestIcons, TrayIconIsA44PixelPng) {
  const auto png = tray_icon_png();
  // The last byte read below is at offset 23, so the size is checked first.
  ASSERT_GT(png.size(), 24u);
  const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(signature, signature + 8, png.begin()));
  auto be32 = [&](size_t at) {
    // Each byte is widened to uint32_t before the shift, because shifting a promoted int by 24
    // could reach its sign bit.
    return uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 | png[at + 3];
  };
  EXPECT_EQ(be32(16), 44u);
  EXPECT_EQ(be32(20), 44u);
}

TEST(ManifestSemVer, Parse) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Leading zeros are refused in the version numbers and in numeric pre-release parts, but allowed
  // in build data: "1.2.3-01" fails while "1.0.0+001" passes. The twenty nines exceed even an
  // unsigned 64-bit number, so overflow has to be an error and not wrap round.
  const Case cases[] = {
      {"0.1.0", true},      {"1.2.3-alpha.1+build.5", true}, {"10.20.30", true}, {"1.0.0-0.3.7", true},
      {"1.0.0+001", true},  {"01.2.3", false},               {"1.2", false},     {"1.2.3.4", false},
      {"1.2.3-", false},    {"1.2.3-01", false},             {"", false},        {"a.b.c", false},
      {"1.2.3+", false},    {"1..3", false},                 {" 1.2.3", false},  {"1.2.3-a..b", false},
      {"99999999999999999999.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_semver(c.text).ok(), c.ok) << c.text;
  // The pre-release and build texts come back without their leading "-" and "+", with the inner
  // dots kept.
  const auto v = parse_semver("1.2.3-rc.1+sha.5");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value().major, 1u);
  EXPECT_EQ(v.value().minor, 2u);
  EXPECT_EQ(v.value().patch, 3u);
  EXPECT_EQ(v.value().pre, "rc.1");
  EXPECT_EQ(v.value().build, "sha.5");
}

}  // namespace
}  // namespace qmr
