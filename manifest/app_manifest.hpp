// The agent's build-time configuration for the web-view shell: identity, the
// window "main", packaging, update settings, package information, the default
// window icon, the permission table and the embedded page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/assets.hpp"
#include "manifest/permissions.hpp"

namespace qmr {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

enum class TitleBarStyle { visible };

struct WindowConfig {
  std::string label;
  std::string page;  // asset path of the page the window loads; never a network address
  std::string title;
  LogicalSize size;
  LogicalSize min_size;
  std::optional<LogicalSize> max_size;
  bool centered = false;
  bool created_at_start = true;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  bool hidden_title = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  // Web view.
  bool link_previews = true;
  bool browser_accelerator_keys = true;
  bool general_autofill = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool javascript_disabled = false;
  // Appearance: none of its own, the window follows the system.
  std::optional<std::string> theme;
  std::optional<std::string> background_color;
};

struct DevServerUrl {
  std::string text;
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string path;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool isolation_page = false;
  bool global_script_object = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string frontend_dist;
  DevServerUrl dev_url;
  std::vector<std::string> bundle_icons;
  std::string macos_minimum_system_version;
  SecurityConfig security;
  bool tray_icon_configured = false;
  std::map<std::string, nlohmann::json> plugins;  // extension name → its settings
};

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;
  std::string build;
};

// "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct RgbaImage {
  std::span<const uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
  uint32_t width = 0;
  uint32_t height = 0;
};

struct AppManifest {
  AppConfig config;
  PackageInfo package;
  RgbaImage default_window_icon;
  PermissionTable permissions;
  AssetTable assets;
};

AppManifest build_app_manifest(AssetTable assets);

}  // namespace qmr
