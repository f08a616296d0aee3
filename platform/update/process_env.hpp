// The agent's view of its process environment, behind one process-wide lock
// that every environment read and write of the agent takes.
//
// Writes made off the main thread never call setenv: GLib and WebKit read
// `environ` without our lock, and glibc's setenv may free the array they are
// reading. Such writes go into an overlay that `get` sees and that
// `exec_environment` applies when the agent starts its next instance.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmr::env {

// The variable's value, overlay first; none when unset.
std::optional<std::string> get(const std::string& name);

// Sets `name` to `value` (replacing any value) in the overlay.
void set(const std::string& name, const std::string& value);

// Removes `name` from the process environment and from the overlay. Call it
// on the main thread before other threads run (start-up). False with errno set
// when the system refuses.
bool remove(const std::string& name);

// "NAME=value" entries: the process environment with the overlay applied.
std::vector<std::string> exec_environment();

}  // namespace qmr::env
