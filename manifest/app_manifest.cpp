/*
 * Builds the shell's start-up configuration from constants, so a bad value there stops at a check
 * instead of travelling on as an error. build_app_manifest fills the configuration, then the
 * package data, icon and permission table, and takes in the assets it was handed. The version text
 * goes through parse_semver, which, unlike the checks, reports bad input through its Result.
 */
#include "manifest/app_manifest.hpp"

#include <boost/url/parse.hpp>

#include <charconv>

#include "icons/icons.hpp"
#include "support/check.hpp"

namespace qmr {
namespace {

constexpr std::string_view kProductName = "Quillmere";
constexpr std::string_view kVersion = "0.1.0";
// The maker's domain (quillmere.app) reversed, then ".desktop".
constexpr std::string_view kIdentifier = "app.quillmere.desktop";
constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
constexpr std::string_view kUpdateEndpoint = "https://releases.quillmere.app/desktop/{{target}}/latest.json";
// Base64 of manifest/release-key.pub, the minisign public key whose secret half
// signs every release (kept outside the repository).
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREY3RTM2NEJDRTBGMDI5NApSV1NVQWcvT1N6WiszM3NORExnTktVYjYra3Z6Z2RRVURxYnpZNXpyL2hndnBnbWxZei9GK1R2VQo=";

// Judges length and leading zeros alone: "0" passes, "", "00" and "01" do not. Whether the
// characters are digits is left to the caller.
bool numeric_identifier_ok(std::string_view s) {
  return !s.empty() && (s.size() == 1 || s[0] != '0');
}

Result<uint64_t> parse_number(std::string_view s) {
  uint64_t v = 0;
  if (!numeric_identifier_ok(s)) return fail("invalid version number \"" + std::string(s) + "\"");
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes no sign or spaces for an unsigned value and reports overflow through ec; the
  // end test refuses "12a", where it stops after "12".
  if (ec != std::errc() || end != s.data() + s.size()) {
    return fail("invalid version number \"" + std::string(s) + "\"");
  }
  return v;
}

bool dotted_identifiers_ok(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches "a..b" as well as a dot at either end, since "a." leaves an empty last part.
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      all_digits = all_digits && c >= '0' && c <= '9';
    }
    // With the rule on, "rc.01" is refused, while "rc.01a" passes because its last part is not all
    // digits.
    if (numeric_rule && all_digits && !numeric_identifier_ok(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

DevServerUrl parse_dev_url(std::string_view text) {
  const auto parsed = boost::urls::parse_absolute_uri(text);
  QMR_CHECK(parsed.has_value(), "development server address: " + parsed.error().message());
  const auto& u = *parsed;
  // The parsed view points into text, so each part is copied out. port_number gives 0 when no port
  // is written, not the scheme's usual one.
  return DevServerUrl{std::string(text), std::string(u.scheme()), std::string(u.host()),
                      u.port_number(), std::string(u.path())};
}

// The label has to match kMainWindow in the permission table, or every command granted there is
// refused to this window. Fields not set here keep the defaults of WindowConfig.
WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.page = "index.html";
  w.title = std::string(kProductName);
  w.size = {1280, 800};
  w.min_size = {420, 560};
  return w;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part goes first because it may hold hyphens: in "1.2.3+a-b" the hyphen must not
  // start a pre-release.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (!dotted_identifiers_ok(v.build, false)) return fail("invalid build metadata in \"" + std::string(text) + "\"");
  }
  // Cuts at the first hyphen, so "1.0.0-x-y" gives the pre-release "x-y".
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (!dotted_identifiers_ok(v.pre, true)) return fail("invalid pre-release in \"" + std::string(text) + "\"");
  }
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail("expected MAJOR.MINOR.PATCH in \"" + std::string(text) + "\"");
    auto n = parse_number(rest.substr(0, dot));
    if (!n) return fail(n.error());
    *fields[i] = n.value();
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

AppManifest build_app_manifest(AssetTable assets) {
  AppManifest m;
  AppConfig& c = m.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows.push_back(main_window());
  c.frontend_dist = "../dist";
  c.dev_url = parse_dev_url(kDevServerUrl);
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.macos_minimum_system_version = "10.13";
  c.plugins["updater"] = nlohmann::json{{"endpoints", nlohmann::json::array({kUpdateEndpoint})},
                                        {"pubkey", kUpdatePublicKey}};

  // Parses the same constant that c.version holds, so the two versions in the manifest cannot
  // differ.
  auto version = parse_semver(kVersion);
  QMR_CHECK(version.ok(), "package version: " + (version.ok() ? std::string() : version.error()));
  m.package = PackageInfo{std::string(kProductName), std::move(version).value(), std::string(kProductName),
                          "Quillmere, agent de bureau (macOS et Windows)", "quillmere-agent"};

  // The image is a span over the built-in bytes, not a copy; 32 x 32 pixels of 4 bytes make the
  // 4096 checked below.
  m.default_window_icon = RgbaImage{window_icon_rgba(), 32, 32};
  QMR_CHECK(m.default_window_icon.rgba.size() == 32 * 32 * 4, "window icon is not 32x32 RGBA");
  m.permissions = build_permission_table();
  m.assets = assets;
  return m;
}

}  // namespace qmr
