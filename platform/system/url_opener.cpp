#include "platform/system/url_opener.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qmr::sys {
namespace {

struct SettingsProgram {
  const char* program;
  const char* argument;  // may be null
};
constexpr SettingsProgram kBluetoothSettings[] = {
    {"gnome-control-center", "bluetooth"},
    {"systemsettings", "kcm_bluetooth"},
    {"blueman-manager", nullptr},
};

// Starts `argv` with stdin, stdout and stderr on /dev/null and our
// descriptors closed. GLib forks through an intermediate child that it reaps
// at once, so the program is reparented and never becomes our zombie.
Result<void> spawn_detached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                       G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, nullptr, &error);
  if (ok) return success();
  std::string text = error != nullptr ? error->message : "cannot start " + args.front();
  if (error != nullptr) g_error_free(error);
  return fail(text);
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* env = std::getenv("PATH");
  std::string_view list = env != nullptr ? env : "/bin:/usr/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = list.find(':', start);
    std::string_view dir = list.substr(start, colon == std::string_view::npos ? colon : colon - start);
    // An empty entry would mean the working directory: not a place to run
    // programs from.
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

Result<void> open_url(std::string_view url) {
  if (url == kBluetoothSettingsUrl || url == kBluetoothPrivacyUrl) {
    std::string names;
    for (const SettingsProgram& p : kBluetoothSettings) {
      if (std::optional<std::filesystem::path> found = find_program(p.program)) {
        std::vector<std::string> argv{found->string()};
        if (p.argument != nullptr) argv.emplace_back(p.argument);
        return spawn_detached(argv);
      }
      names += names.empty() ? "" : ", ";
      names += p.program;
    }
    return fail("no Bluetooth settings program found (" + names + ")");
  }

  if (url.empty()) return fail("cannot open an empty URL");
  // xdg-open takes no "--": a URL that starts like an option would be read as one.
  if (url.front() == '-') return fail("refusing to open a URL that starts with '-': " + std::string(url));
  std::optional<std::filesystem::path> opener = find_program("xdg-open");
  if (!opener) return fail("cannot open " + std::string(url) + ": xdg-open not found");
  return spawn_detached({opener->string(), std::string(url)});
}

}  // namespace qmr::sys
