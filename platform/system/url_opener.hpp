// Handing a URL to the desktop. The program is started detached and never
// waited for: the call returns once it has been started.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace qmr::sys {

// The two System Settings addresses the agent opens; here they both open the
// desktop's Bluetooth settings.
inline constexpr std::string_view kBluetoothSettingsUrl = "x-apple.systempreferences:com.apple.BluetoothSettings";
inline constexpr std::string_view kBluetoothPrivacyUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Bluetooth";

// Opens `url` with the desktop's default handler (xdg-open); the two
// Bluetooth addresses open the first Bluetooth settings program found on PATH
// (GNOME, KDE, Blueman). Failure: a text saying what could not be started.
Result<void> open_url(std::string_view url);

// The first executable file called `name` in the directories of $PATH
// ("/bin:/usr/bin" when unset; empty entries are skipped).
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace qmr::sys
