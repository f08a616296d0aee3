// Which of the shell's built-in commands a page may invoke. Fixed at build
// time; the shell checks every built-in command of a page against it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace qmr {

// Glob over labels and URLs: "*" is any text (including "/"), "?" one
// character; character classes are not supported and refused at compile time.
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }

 private:
  explicit GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

// Where the invoking page comes from: our own pages (the asset table) or an
// outside address.
enum class ExecutionContext { local, remote };

struct ScopeValues {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<ScopeValues> scope;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // may name another area's "default"
};

struct PluginManifest {
  PermissionGroup default_set;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionGroup> sets;
};

struct CommandGrant {
  ExecutionContext context = ExecutionContext::local;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<size_t> scope_id;
};

// The key a page invokes a built-in command by: "plugin:<area>|<command>".
std::string command_key(std::string_view area, std::string_view command);

// The shell's internal fetch of channel data, exempt from the check.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

struct PermissionTable {
  std::map<std::string, PluginManifest> manifests;  // "core", "core:window", "opener", …
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;  // by command key
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<size_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues> global_scopes;  // by area ("opener")

  // Accepts the command for a page of the window `window_label` and gives the
  // scope it runs with, or fails with "Command <key> not allowed by ACL".
  Result<ScopeValues> check(std::string_view window_label, std::string_view command_key,
                            ExecutionContext context = ExecutionContext::local) const;
};

// The table of this agent: the nine core areas' defaults and the URL opener's
// defaults granted to the window "main".
PermissionTable build_permission_table();

// The URL opener's scope rule: a denied pattern refuses, otherwise one allowed
// "url" pattern must match; the refusal is "Not allowed to open url <url>".
Result<void> check_url_scope(const ScopeValues& scope, std::string_view url);

}  // namespace qmr
