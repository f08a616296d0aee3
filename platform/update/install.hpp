// Replaces the installed executable with a new one, atomically: the new file
// is written beside the old one, flushed to disk and renamed over it, so a
// failure at any point leaves the installed agent as it was.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace qmr::update {

// `target`: the absolute path of the installed executable. Its directory must
// be writable by the user (a per-user install).
Result<void> install_executable(const std::filesystem::path& target, std::string_view contents);

// The same with the whole contents of the file open as `source_fd`, copied
// from its start.
Result<void> install_executable_from(const std::filesystem::path& target, int source_fd);

}  // namespace qmr::update
