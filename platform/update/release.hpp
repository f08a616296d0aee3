// The two JSON documents of the update facility: the updater settings that
// the application manifest carries, and the release description published at
// the update endpoint (its format is documented in README.md beside this file).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/update/minisign.hpp"
#include "platform/update/semver.hpp"
#include "support/result.hpp"

namespace qmr::update {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // "{{target}}" still in place
  PublicKey pubkey;
};

// {"endpoints": ["https://…/desktop/{{target}}/latest.json"], "pubkey": "<base64>"}
Result<UpdaterSettings> parse_updater_settings(std::string_view json);

struct ReleaseArtifact {
  std::string url;        // https URL of the executable
  std::string signature;  // the minisign signature file's text (decoded from base64)
};

struct ReleaseDescription {
  SemVer version;
  std::string version_text;  // as published
  std::string notes;
  std::optional<std::string> pub_date;
  std::map<std::string, ReleaseArtifact> platforms;  // by target, "linux-x86_64"
};

Result<ReleaseDescription> parse_release_description(std::string_view json);

// "{{target}}" replaced everywhere it appears.
std::string fill_target(std::string_view endpoint, std::string_view target);

}  // namespace qmr::update
