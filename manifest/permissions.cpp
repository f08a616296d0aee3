/*
 * Decides which shell commands a window may call. build_permission_table turns the static command
 * list into one manifest per area, expands the main window's capability into single permissions,
 * and files these as grants under command keys. PermissionTable::check then looks up a key, lets
 * denials win, and returns the scope that goes with the command. It does not see the command's
 * arguments; check_url_scope is the separate step that holds a URL against that scope.
 */
#include "manifest/permissions.hpp"

#include <initializer_list>

namespace qmr {

// Refuses brackets outright, so that a class is not silently matched as literal text. Other text
// is kept unchanged.
Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  if (pattern.find_first_of("[]") != std::string_view::npos) {
    return fail("character classes are not supported in pattern " + std::string(pattern));
  }
  return GlobPattern(std::string(pattern));
}

// The whole text has to match, byte by byte and with case: the pattern "main" fits neither "Main"
// nor "main2".
bool GlobPattern::matches(std::string_view text) const {
  // Greedy match with one backtrack point: the last "*" seen.
  size_t p = 0, t = 0;
  size_t star = std::string::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern_.size() && (pattern_[p] == '?' || pattern_[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern_.size() && pattern_[p] == '*') {
      // Remembers where the star stands and where its run begins. Only p moves on, so the star
      // first tries to take no characters.
      star = p++;
      star_t = t;
    } else if (star != std::string::npos) {
      // On a mismatch the star takes one byte more and the pattern resumes right after it. For
      // "a*bc" on "abbc", "c" meets the second "b", so star_t goes from 1 to 2 and "bc" then fits.
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern_.size() && pattern_[p] == '*') ++p;
  // The text is used up here, so any pattern left over besides stars means failure: "main?" does
  // not match "main", but "tel:*" matches "tel:".
  return p == pattern_.size();
}

// Grants are filed under this form and PermissionTable::check cuts the area back out of it, so
// prefix and bar must change in both places. The area is the short one: "plugin:app|version", not
// "core:app".
std::string command_key(std::string_view area, std::string_view command) {
  return "plugin:" + std::string(area) + "|" + std::string(command);
}

namespace {

struct Command {
  std::string_view name;
  // True puts the command's allow permission into the area's default set. With false the
  // permission still exists but has to be granted by name.
  bool in_default;
};

// The two names differ for the core areas ("core:app" and "app") and are equal for the others:
// permissions are looked up by the first, command keys and global scopes by the second.
struct Area {
  std::string_view plugin;  // permission prefix
  std::string_view key_area;  // the <area> of "plugin:<area>|<command>"
  // An initializer_list does not own its elements. Here they live as long as kAreas; an Area built
  // inside a function and copied out would be left dangling.
  std::initializer_list<Command> commands;
};

// The shell's built-in commands by area, and whether the area's default set allows each.
const Area kAreas[] = {
    {"core:app", "app",
     {{"version", true}, {"name", true}, {"shell_version", true}, {"identifier", true},
      {"bundle_type", true}, {"supports_multiple_windows", true}, {"register_listener", true},
      {"remove_listener", true}, {"app_show", false}, {"app_hide", false},
      {"fetch_data_store_identifiers", false}, {"remove_data_store", false},
      {"default_window_icon", false}, {"set_app_theme", false}, {"set_dock_visibility", false},
      {"set_activation_policy", false}, {"exit", false}, {"restart", false}}},
    {"core:event", "event", {{"emit", true}, {"emit_to", true}, {"listen", true}, {"unlisten", true}}},
    {"core:image", "image",
     {{"new", true}, {"from_bytes", true}, {"from_path", true}, {"rgba", true}, {"size", true}}},
    {"core:menu", "menu",
     {{"new", true}, {"append", true}, {"prepend", true}, {"insert", true}, {"remove", true},
      {"remove_at", true}, {"items", true}, {"get", true}, {"popup", true}, {"create_default", true},
      {"set_as_app_menu", true}, {"set_as_window_menu", true}, {"text", true}, {"set_text", true},
      {"is_enabled", true}, {"set_enabled", true}, {"set_accelerator", true},
      {"set_as_windows_menu_for_nsapp", true}, {"set_as_help_menu_for_nsapp", true},
      {"is_checked", true}, {"set_checked", true}, {"set_icon", true}}},
    {"core:path", "path",
     {{"resolve_directory", true}, {"resolve", true}, {"normalize", true}, {"join", true},
      {"dirname", true}, {"extname", true}, {"basename", true}, {"is_absolute", true},
      {"temp_dir", true}}},
    {"core:resources", "resources", {{"close", true}}},
    {"core:tray", "tray",
     {{"new", true}, {"get_by_id", true}, {"remove_by_id", true}, {"set_icon", true},
      {"set_menu", true}, {"set_tooltip", true}, {"set_title", true}, {"set_visible", true},
      {"set_temp_dir_path", true}, {"set_icon_as_template", true},
      {"set_show_menu_on_left_click", true}, {"get_rect", true}, {"is_visible", true},
      {"title", true}, {"tooltip", true}, {"set_icon_with_as_template", true}}},
    {"core:webview", "webview",
     {{"create_webview", false}, {"create_webview_window", false}, {"get_all_webviews", true},
      {"webview_position", true}, {"webview_size", true}, {"webview_close", false},
      {"set_webview_size", false}, {"set_webview_position", false}, {"set_webview_focus", false},
      {"set_webview_auto_resize", false}, {"set_webview_zoom", false}, {"webview_hide", false},
      {"webview_show", false}, {"print", false}, {"reparent", false},
      {"clear_all_browsing_data", false}, {"set_webview_background_color", false},
      {"internal_toggle_devtools", true}}},
    {"core:window", "window",
     {{"create", false}, {"get_all_windows", true}, {"scale_factor", true},
      {"inner_position", true}, {"outer_position", true}, {"inner_size", true},
      {"outer_size", true}, {"is_fullscreen", true}, {"is_minimized", true},
      {"is_maximized", true}, {"is_focused", true}, {"is_focusable", true},
      {"is_decorated", true}, {"is_resizable", true}, {"is_maximizable", true},
      {"is_minimizable", true}, {"is_closable", true}, {"is_visible", true},
      {"is_enabled", true}, {"is_always_on_top", true}, {"is_always_on_bottom", true},
      {"title", true}, {"current_monitor", true}, {"primary_monitor", true},
      {"monitor_from_point", true}, {"available_monitors", true}, {"cursor_position", true},
      {"theme", true}, {"center", false}, {"request_user_attention", false},
      {"set_enabled", false}, {"set_resizable", false}, {"set_maximizable", false},
      {"set_minimizable", false}, {"set_closable", false}, {"set_title", false},
      {"maximize", false}, {"unmaximize", false}, {"minimize", false}, {"unminimize", false},
      {"show", false}, {"hide", false}, {"close", false}, {"destroy", false},
      {"set_decorations", false}, {"set_shadow", false}, {"set_effects", false},
      {"set_always_on_top", false}, {"set_always_on_bottom", false},
      {"set_visible_on_all_workspaces", false}, {"set_content_protected", false},
      {"set_size", false}, {"set_min_size", false}, {"set_max_size", false},
      {"set_size_constraints", false}, {"set_position", false}, {"set_fullscreen", false},
      {"set_simple_fullscreen", false}, {"set_focus", false}, {"set_focusable", false},
      {"set_skip_taskbar", false}, {"set_cursor_grab", false}, {"set_cursor_visible", false},
      {"set_cursor_icon", false}, {"set_cursor_position", false},
      {"set_ignore_cursor_events", false}, {"start_dragging", false},
      {"start_resize_dragging", false}, {"set_progress_bar", false}, {"set_badge_count", false},
      {"set_badge_label", false}, {"set_overlay_icon", false}, {"set_icon", false},
      {"set_title_bar_style", false}, {"set_theme", false}, {"set_background_color", false},
      {"set_prevent_overflow", false}, {"toggle_maximize", false},
      {"internal_toggle_maximize", true}}},
    {"autostart", "autostart", {{"enable", true}, {"disable", true}, {"is_enabled", true}}},
    {"opener", "opener", {{"open_url", true}, {"open_path", false}, {"reveal_item_in_dir", true}}},
    {"updater", "updater",
     {{"check", true}, {"download", true}, {"install", true}, {"download_and_install", true}}},
};

// Has to match the label that main_window() gives the window, since the grants are tested against
// that label.
constexpr std::string_view kMainWindow = "main";
// Names a permission that carries URL patterns and no command.
constexpr std::string_view kOpenerDefaultUrls = "allow-default-urls";
// The page opens web, mail and telephone links, nothing else.
constexpr std::string_view kOpenerUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};
// What the window "main" is granted.
constexpr std::string_view kMainCapability[] = {"core:default", "opener:default"};

// Permission names use hyphens where commands use underscores: "open_url" becomes "open-url" in
// "allow-open-url". Command keys keep the underscores.
std::string slug(std::string_view command) {
  std::string s(command);
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

// Makes an allow and a deny permission for each command, whatever its default. The opener's three
// commands thus give six permissions, plus the URL one; its default set holds two allows and the
// URL one, as open_path is left out.
PluginManifest area_manifest(const Area& area) {
  PluginManifest m;
  m.default_set.identifier = "default";
  for (const Command& c : area.commands) {
    const std::string allow = "allow-" + slug(c.name);
    const std::string deny = "deny-" + slug(c.name);
    m.permissions[allow] = PermissionEntry{allow, {std::string(c.name)}, {}, std::nullopt};
    m.permissions[deny] = PermissionEntry{deny, {}, {std::string(c.name)}, std::nullopt};
    if (c.in_default) m.default_set.permissions.push_back(allow);
  }
  if (area.plugin == "opener") {
    ScopeValues scope;
    // Each entry is an object such as {"url": "tel:*"}, the shape check_url_scope looks for.
    for (std::string_view url : kOpenerUrls) scope.allow.push_back({{"url", url}});
    m.permissions[std::string(kOpenerDefaultUrls)] =
        PermissionEntry{std::string(kOpenerDefaultUrls), {}, {}, std::move(scope)};
    m.default_set.permissions.emplace_back(kOpenerDefaultUrls);
  }
  return m;
}

// The pointer leads into the static kAreas and stays valid; an unknown name gives null.
const Area* find_area(std::string_view plugin) {
  for (const Area& a : kAreas) {
    if (a.plugin == plugin) return &a;
  }
  return nullptr;
}

// Resolves one permission identifier ("core:app:allow-version", "core:default",
// or an unprefixed name inside `plugin`) into the entries it stands for.
void resolve(const PermissionTable& table, std::string_view plugin, std::string_view id,
             std::vector<std::pair<std::string, const PermissionEntry*>>& out) {
  std::string owner(plugin);
  std::string name(id);
  // Splits at the last colon because area names contain one themselves: "core:app:default" is
  // "default" in "core:app". Without a colon the area passed in stays the owner.
  if (const size_t colon = id.rfind(':'); colon != std::string_view::npos) {
    owner = std::string(id.substr(0, colon));
    name = std::string(id.substr(colon + 1));
  }
  const auto m = table.manifests.find(owner);
  // Identifiers come from the constants above, so an unknown one is a mistake in them and stops at
  // the check.
  QMR_CHECK(m != table.manifests.end(), "permission of an unknown area");
  if (name == "default") {
    // "core:default" leads to "core:app:default", which leads to "allow-version" in "core:app".
    // The recursion ends because no area's own set lists a "default".
    for (const std::string& p : m->second.default_set.permissions) resolve(table, owner, p, out);
    return;
  }
  const auto e = m->second.permissions.find(name);
  QMR_CHECK(e != m->second.permissions.end(), "unknown permission");
  // Keeps a pointer into the table's manifests, so these must not be removed or replaced while the
  // result is in use.
  out.emplace_back(owner, &e->second);
}

// The context must agree and one pattern from either list must fit the label. A grant with both
// lists empty covers no window.
bool covers(const CommandGrant& grant, std::string_view window_label, ExecutionContext context) {
  if (grant.context != context) return false;
  for (const GlobPattern& w : grant.windows) {
    if (w.matches(window_label)) return true;
  }
  // Each window of this shell holds one web view under the window's label.
  for (const GlobPattern& w : grant.webviews) {
    if (w.matches(window_label)) return true;
  }
  return false;
}

}  // namespace

// The manifests have to be complete before the capability is resolved, because resolve looks names
// up in them and hands back pointers to their entries.
PermissionTable build_permission_table() {
  PermissionTable table;
  PluginManifest core;
  core.default_set.identifier = "default";
  for (const Area& a : kAreas) {
    table.manifests[std::string(a.plugin)] = area_manifest(a);
    // Collects the default sets of the "core:" areas, so that "core:default" stands for all of
    // them. The autostart, opener and updater areas stay outside and need their own grant.
    if (a.plugin.starts_with("core:")) core.default_set.permissions.push_back(std::string(a.plugin) + ":default");
  }
  table.manifests["core"] = std::move(core);

  auto main_pattern = GlobPattern::compile(kMainWindow);
  QMR_CHECK(main_pattern.ok(), "window pattern of the main grant does not compile");

  std::vector<std::pair<std::string, const PermissionEntry*>> granted;
  // The capability names the core and opener defaults alone. Autostart and updater commands have
  // permissions in the table but no grant, so check refuses them.
  for (std::string_view id : kMainCapability) resolve(table, "", id, granted);
  for (const auto& [plugin, entry] : granted) {
    // The owner is always an area here, not "core" itself, because the core default set holds
    // prefixed names that resolve to their own areas.
    const Area* area = find_area(plugin);
    QMR_CHECK(area != nullptr, "granted permission outside the known areas");
    // Holds for local content in the main window, with no web-view patterns and no scope of its
    // own, so the scopes these commands get come from global_scopes.
    const CommandGrant grant{ExecutionContext::local, {main_pattern.value()}, {}, std::nullopt};
    for (const std::string& c : entry->commands_allow) {
      // Appends, since several permissions may allow one command. "allow-version" of "core:app"
      // lands under "plugin:app|version".
      table.allowed_commands[command_key(area->key_area, c)].push_back(grant);
    }
    for (const std::string& c : entry->commands_deny) {
      // The default sets list no deny permission, so with the present capability nothing is filed
      // here.
      table.denied_commands[command_key(area->key_area, c)].push_back(grant);
    }
    if (entry->scope) {
      // Filed under the short area name, which is what check reads out of the command key. Scopes
      // of several permissions in one area add up.
      ScopeValues& global = table.global_scopes[std::string(area->key_area)];
      global.allow.insert(global.allow.end(), entry->scope->allow.begin(), entry->scope->allow.end());
      global.deny.insert(global.deny.end(), entry->scope->deny.begin(), entry->scope->deny.end());
    }
  }
  return table;
}

// A command passes when no covering denial exists and at least one grant covers the window and
// context. The result is the scope to apply, which may be empty; a refusal reads the same whatever
// its cause.
Result<ScopeValues> PermissionTable::check(std::string_view window_label, std::string_view key,
                                           ExecutionContext context) const {
  // Let through before the tables are consulted, for any window and context, with an empty scope.
  if (key == kChannelFetchCommand) return ScopeValues{};
  const auto refused = [&] { return fail("Command " + std::string(key) + " not allowed by ACL"); };
  const std::string k(key);

  // Denials come first, so one that covers the window outweighs every grant for the same command.
  if (const auto d = denied_commands.find(k); d != denied_commands.end()) {
    for (const CommandGrant& g : d->second) {
      if (covers(g, window_label, context)) return refused();
    }
  }
  const auto a = allowed_commands.find(k);
  // A command with no grant on file is refused, which also covers misspelt and unknown names.
  if (a == allowed_commands.end()) return refused();
  const CommandGrant* accepted = nullptr;
  for (const CommandGrant& g : a->second) {
    if (covers(g, window_label, context)) {
      // The first covering grant decides the command's own scope; later ones are not merged in.
      accepted = &g;
      break;
    }
  }
  if (accepted == nullptr) return refused();

  ScopeValues scope;
  if (accepted->scope_id) {
    // A scope id with no entry leaves the scope empty and does not refuse the command.
    if (const auto s = command_scopes.find(*accepted->scope_id); s != command_scopes.end()) scope = s->second;
  }
  // "plugin:<area>|<command>": the area's global scope applies too.
  const size_t bar = key.find('|');
  // 7 is the length of "plugin:". In "plugin:opener|open_url" the bar is at 13, so 6 characters
  // give "opener". A key without a bar gives an empty area.
  const std::string_view area = key.substr(7, bar == std::string_view::npos ? 0 : bar - 7);
  if (const auto g = global_scopes.find(std::string(area)); g != global_scopes.end()) {
    // Added to the command's own entries, not put in their place, so a denial from either source
    // counts.
    scope.allow.insert(scope.allow.end(), g->second.allow.begin(), g->second.allow.end());
    scope.deny.insert(scope.deny.end(), g->second.deny.begin(), g->second.deny.end());
  }
  return scope;
}

// Denials are tried before allowances and a URL that fits neither is refused, so an empty scope
// permits nothing. With the opener's default patterns an https address passes and a file address
// does not.
Result<void> check_url_scope(const ScopeValues& scope, std::string_view url) {
  const auto matches = [&](const nlohmann::json& v) {
    // An entry that is no object, or has no text under "url", matches nothing; testing the shape
    // first keeps get from throwing on it.
    if (!v.is_object() || !v.contains("url") || !v["url"].is_string()) return false;
    auto pattern = GlobPattern::compile(v["url"].get<std::string>());
    return pattern.ok() && pattern.value().matches(url);
  };
  for (const nlohmann::json& v : scope.deny) {
    if (matches(v)) return fail("Not allowed to open url " + std::string(url));
  }
  for (const nlohmann::json& v : scope.allow) {
    if (matches(v)) return success();
  }
  return fail("Not allowed to open url " + std::string(url));
}

}  // namespace qmr
