// Launch at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop starting the running
// executable. A copy installed system-wide (in $XDG_CONFIG_DIRS) is switched
// off by a user entry with Hidden=true, which takes precedence over it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace qmr::sys {

class LaunchAtLogin {
 public:
  // `identifier` names the entry file; `app_name` is the entry's Name.
  // `executable` is what the entry starts; by default the running executable
  // as it is named now (keep the object from start-up: after an update the
  // running file may be gone).
  LaunchAtLogin(std::string identifier, std::string app_name,
                std::optional<std::filesystem::path> executable = std::nullopt);

  // Failures carry a text naming the file and the system's reason.
  Result<void> enable();
  Result<void> disable();
  Result<bool> is_enabled();

  // The user's entry, from the environment of the moment.
  Result<std::filesystem::path> user_entry() const;

 private:
  std::optional<std::filesystem::path> system_entry() const;

  std::string identifier_;
  std::string app_name_;
  std::optional<std::filesystem::path> executable_;
};

// The parts of a desktop entry we read and write; exposed for tests and the
// fuzzer.
// Whether the [Desktop Entry] group of `text` says Hidden=true.
bool desktop_entry_hidden(std::string_view text);
// One Exec argument, quoted and escaped as desktop entries require.
std::string desktop_exec_argument(std::string_view arg);
// A string value escaped for a desktop entry line.
std::string desktop_string_value(std::string_view value);

}  // namespace qmr::sys
