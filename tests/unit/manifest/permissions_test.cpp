/*
 * Pins down the result of build_permission_table: how many commands each area has, which of them
 * are granted, and to which window and context. Decisions go through check, which takes a window,
 * a command key and a context and gives either scope values or an error text. For opening a URL
 * those scope values are then passed to check_url_scope, so a link has to pass both steps. The
 * last two tests exercise scopes and glob patterns on hand-made values, without the table.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest/permissions.hpp"

namespace qmr {
namespace {

class ManifestPermissions : public ::testing::Test {
 protected:
  // The table is built on the first call and then shared by the tests of this fixture. It is
  // const, so no test can alter what another one sees.
  static const PermissionTable& table() {
    static const PermissionTable t = build_permission_table();
    return t;
  }
};

// Sums the allow lists, so a permission that only denies adds nothing, and a command allowed by
// two permissions would count twice.
size_t command_count(const PluginManifest& m) {
  size_t n = 0;
  for (const auto& [id, entry] : m.permissions) n += entry.commands_allow.size();
  return n;
}

TEST_F(ManifestPermissions, AreasCommandsAndDefaultSets) {
  struct Area {
    const char* name;
    size_t commands;
    size_t in_default;  // entries of the default set
  };
  const Area areas[] = {
      {"core", 0, 9},         {"core:app", 18, 8},      {"core:event", 4, 4},   {"core:image", 5, 5},
      {"core:menu", 22, 22},  {"core:path", 9, 9},      {"core:resources", 1, 1}, {"core:tray", 16, 16},
      {"core:webview", 18, 4}, {"core:window", 79, 28}, {"autostart", 3, 3},    {"opener", 3, 3},
      {"updater", 4, 4},
  };
  // Equal sizes together with the lookups below rule out an extra area, because the names in the
  // list are all different.
  ASSERT_EQ(table().manifests.size(), std::size(areas));
  size_t commands = 0, permissions = 0;
  for (const Area& a : areas) {
    const auto m = table().manifests.find(a.name);
    ASSERT_NE(m, table().manifests.end()) << a.name;
    EXPECT_EQ(command_count(m->second), a.commands) << a.name;
    EXPECT_EQ(m->second.default_set.permissions.size(), a.in_default) << a.name;
    EXPECT_EQ(m->second.default_set.identifier, "default");
    EXPECT_TRUE(m->second.default_set.description.empty());
    EXPECT_TRUE(m->second.sets.empty());
    commands += a.commands;
    permissions += m->second.permissions.size();
  }
  // The sum of the commands column, 18 + 4 + 5 + 22 + 9 + 1 + 16 + 18 + 79 + 3 + 3 + 4. A command
  // added to or removed from an area changes both its row and this total.
  EXPECT_EQ(commands, 182u);
  EXPECT_EQ(permissions, 365u);
}

TEST_F(ManifestPermissions, NinetyNineCommandsGrantedToMainOnly) {
  // Far fewer than the 182 commands that the areas define: being known to a manifest does not make
  // a command callable.
  EXPECT_EQ(table().allowed_commands.size(), 99u);
  for (const auto& [key, grants] : table().allowed_commands) {
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].context, ExecutionContext::local) << key;
    ASSERT_EQ(grants[0].windows.size(), 1u) << key;
    EXPECT_EQ(grants[0].windows[0].text(), "main") << key;
    EXPECT_TRUE(grants[0].webviews.empty()) << key;
    EXPECT_FALSE(grants[0].scope_id) << key;
    // Both areas have manifests with commands, three and four of them, yet none of those may
    // appear among the granted keys.
    EXPECT_FALSE(key.starts_with("plugin:autostart|") || key.starts_with("plugin:updater|")) << key;
  }
  EXPECT_TRUE(table().denied_commands.empty());
  EXPECT_TRUE(table().command_scopes.empty());

  // Checked before at(), which throws when the key is missing. A single entry also means that no
  // area but opener has a global scope.
  ASSERT_EQ(table().global_scopes.size(), 1u);
  const ScopeValues& opener = table().global_scopes.at("opener");
  const nlohmann::json expected = nlohmann::json::parse(
      R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  // Compared as JSON arrays, so the order of the patterns counts as well as their text.
  EXPECT_EQ(nlohmann::json(opener.allow), expected);
  EXPECT_TRUE(opener.deny.empty());
}

// Keys drop the "core:" of the area name: listen from "core:event" is asked for as
// "plugin:event|listen". A command that does not exist is refused with the same message as one
// that is not granted, so the caller cannot tell them apart.
TEST_F(ManifestPermissions, CheckGrantsAndRefuses) {
  struct Case {
    const char* window;
    const char* key;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "plugin:event|listen", true},
      {"main", "plugin:event|unlisten", true},
      {"main", "plugin:event|emit_to", true},
      {"main", "plugin:window|is_visible", true},
      {"main", "plugin:window|internal_toggle_maximize", true},
      {"main", "plugin:app|version", true},
      {"main", "plugin:opener|open_url", true},
      {"main", "plugin:opener|reveal_item_in_dir", true},
      // Changing windows or the application, launch at login and updates stay native.
      {"main", "plugin:window|show", false},
      {"main", "plugin:window|hide", false},
      {"main", "plugin:window|close", false},
      {"main", "plugin:webview|create_webview_window", false},
      {"main", "plugin:app|exit", false},
      {"main", "plugin:app|app_hide", false},
      {"main", "plugin:app|set_dock_visibility", false},
      {"main", "plugin:autostart|enable", false},
      {"main", "plugin:updater|check", false},
      {"main", "plugin:opener|open_path", false},
      {"main", "plugin:event|no_such_command", false},
      {"main", "get_state", false},
      {"main", "", false},
      // Every grant names the window "main" exactly.
      {"settings", "plugin:event|listen", false},
      {"main2", "plugin:event|listen", false},
      {"Main", "plugin:event|listen", false},
      {"", "plugin:event|listen", false},
  };
  for (const Case& c : cases) {
    const auto r = table().check(c.window, c.key);
    EXPECT_EQ(r.ok(), c.allowed) << c.window << " " << c.key;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

// The same window and command pass in the default context, as the table of cases above shows, so
// here the remote context alone causes the refusal.
TEST_F(ManifestPermissions, OutsidePagesAreRefused) {
  const auto r = table().check("main", "plugin:event|listen", ExecutionContext::remote);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Command plugin:event|listen not allowed by ACL");
}

// No grant names the window "other", so this key can only pass by an exception made before or
// beside the grants.
TEST_F(ManifestPermissions, ChannelFetchIsExempt) {
  EXPECT_TRUE(table().check("other", kChannelFetchCommand).ok());
}

TEST_F(ManifestPermissions, OpenerScopeDecidesWhichUrlsOpen) {
  // First step: the command itself must be granted. The value it yields carries the opener
  // patterns that decide on each URL below.
  const auto access = table().check("main", "plugin:opener|open_url");
  ASSERT_TRUE(access.ok());
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://quillmere.app/aide", true},
      {"http://localhost:1420/", true},
      {"mailto:support@quillmere.app", true},
      {"tel:+33123456789", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"x-apple.systempreferences:com.apple.BluetoothSettings", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"HTTPS://example.com/", false},  // scope patterns are case-sensitive
      {" https://example.com/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto r = check_url_scope(access.value(), c.url);
    EXPECT_EQ(r.ok(), c.allowed) << c.url;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
  // Commands of other areas get no opener scope.
  EXPECT_TRUE(table().check("main", "plugin:event|listen").value().allow.empty());
}

TEST(ManifestScope, DenyWinsOverAllow) {
  ScopeValues scope;
  scope.allow.push_back({{"url", "https://*"}});
  scope.deny.push_back({{"url", "https://evil.example/*"}});
  // An entry without a "url" member must be passed over: it neither grants anything nor stops the
  // other entries from working.
  scope.allow.push_back(nlohmann::json("not an object"));
  EXPECT_TRUE(check_url_scope(scope, "https://good.example/").ok());
  EXPECT_FALSE(check_url_scope(scope, "https://evil.example/x").ok());
  // With no allow entry at all the answer is no; an empty scope does not mean unrestricted.
  EXPECT_FALSE(check_url_scope(ScopeValues{}, "https://good.example/").ok());
}

TEST(ManifestGlob, Matches) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // A pattern has to match the whole text, "*" takes any run including an empty one or one with
  // slashes, and "?" takes exactly one character. For "a*b" against "aXbXb" the star must grow
  // past the first b: stopping there would leave "Xb" over, so it takes "XbX" instead.
  const Case cases[] = {
      {"main", "main", true},     {"main", "mai", false},       {"main", "main2", false},
      {"*", "", true},            {"*", "any/thing", true},     {"m*", "main", true},
      {"*n", "main", true},       {"m*i*n", "maaiin", true},    {"m*i*n", "maaiim", false},
      {"ma?n", "main", true},     {"ma?n", "man", false},       {"https://*", "https://a/b?c", true},
      {"a*b", "aXbXb", true},     {"a*b", "aXbX", false},       {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern;
    EXPECT_EQ(p.value().matches(c.text), c.matches) << c.pattern << " vs " << c.text;
  }
  // Character classes are refused when the pattern is compiled, so a bracket is not silently taken
  // as an ordinary character.
  EXPECT_FALSE(GlobPattern::compile("[ab]").ok());
}

}  // namespace
}  // namespace qmr
