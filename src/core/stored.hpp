// Stored: the record kept in "state.json" across restarts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qmr {

struct Stored {
  std::optional<std::string> computer_id;
  std::optional<std::string> token;
  bool skip_bluetooth_step = false;
  bool menu_bar_icon = true;
  bool operator==(const Stored&) const = default;
};

// Reads the file; any failure gives the default record, silently.
Stored load_stored(const std::filesystem::path& path);

// The file's exact bytes.
std::string format_stored(const Stored& s);

// Writes the whole record; failures are logged, never reported. The caller
// holds the lock of Core::stored.
void save_stored(const std::filesystem::path& path, const Stored& s);

}  // namespace qmr
