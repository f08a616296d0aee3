// The update facility: checks the update endpoint for a newer release,
// downloads it, verifies its minisign signature and installs it in place.
// An Updater is cheap and holds no state between calls; the update loop
// builds a new one for every cycle.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/http_client.hpp"
#include "platform/update/release.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace qmr::update {

// This build's target, the key of the release description's "platforms":
// "linux-x86_64", "linux-aarch64"…
std::string build_target();

struct UpdaterConfig {
  std::string settings_json;    // the manifest's `updater` object, as JSON text
  std::string current_version;  // the running version (the manifest's)
  std::string target = build_target();
  std::filesystem::path executable;  // the installed executable to replace
  std::shared_ptr<net::HttpClient> http;
  // The artifact's download: no total deadline, but no byte for 30 s fails
  // it, and so does an executable larger than 512 MiB.
  net::DownloadLimits download{std::chrono::seconds(30), 512ull * 1024 * 1024};
};

// A release newer than the running version.
struct Update {
  std::string version;  // as the release description gives it
  ReleaseArtifact artifact;
};

class Updater {
 public:
  // Fails with a text when the settings, the running version or the
  // executable path are unusable.
  static Result<Updater> build(UpdaterConfig config);

  // Tries the endpoints in order until one answers with a readable release
  // description. None when its version does not rank above the running one.
  rt::Task<Result<std::optional<Update>>> check() const;

  // Downloads the artifact into a private temporary file (never into memory),
  // verifies it against the public key and renames a copy over the installed
  // executable. Nothing is written to the install directory before the
  // signature verifies.
  rt::Task<Result<void>> download_and_install(const Update& update) const;

 private:
  Updater(UpdaterConfig config, UpdaterSettings settings, SemVer current);
  UpdaterConfig config_;
  UpdaterSettings settings_;
  SemVer current_;
};

// Verifies `contents` against `signature_text` and installs them over
// `executable`; the blocking half of download_and_install.
Result<void> verify_and_install(const PublicKey& key, std::string_view signature_text, std::string_view contents,
                                const std::filesystem::path& executable);
// The same with the contents of the file open as `fd`.
Result<void> verify_and_install_file(const PublicKey& key, std::string_view signature_text, int fd,
                                     const std::filesystem::path& executable);

}  // namespace qmr::update
