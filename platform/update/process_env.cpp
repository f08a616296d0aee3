/*
 * Layers a map of changed variables over the process environment under one shared mutex. get and
 * exec_environment take it shared; set and remove take it exclusively. set changes the map alone,
 * so its values reach a real environment only through the list exec_environment builds.
 */
#include "platform/update/process_env.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>

extern char** environ;

namespace qmr::env {
namespace {

struct ProcessEnv {
  std::shared_mutex mutex;
  std::map<std::string, std::string> overlay;
};

ProcessEnv& process_env() {
  static ProcessEnv* e = new ProcessEnv;  // never destroyed: usable until exit
  return *e;
}

}  // namespace

std::optional<std::string> get(const std::string& name) {
  auto& e = process_env();
  std::shared_lock lock(e.mutex);
  if (auto it = e.overlay.find(name); it != e.overlay.end()) return it->second;
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

void set(const std::string& name, const std::string& value) {
  auto& e = process_env();
  std::unique_lock lock(e.mutex);
  e.overlay[name] = value;
}

bool remove(const std::string& name) {
  auto& e = process_env();
  std::unique_lock lock(e.mutex);
  // Without this, get would still find an overlay value after the variable was unset.
  e.overlay.erase(name);
  return ::unsetenv(name.c_str()) == 0;
}

std::vector<std::string> exec_environment() {
  auto& e = process_env();
  std::shared_lock lock(e.mutex);
  std::vector<std::string> out;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    std::string name(entry.substr(0, entry.find('=')));
    // Skipping overridden names keeps each from appearing twice: A=1 in the environment and A=2 in
    // the overlay give only A=2.
    if (!e.overlay.contains(name)) out.emplace_back(entry);
  }
  for (const auto& [name, value] : e.overlay) out.push_back(name + "=" + value);
  return out;
}

}  // namespace qmr::env
