// Starting the installed agent again in place of this process.
//
// The executable's absolute path is saved at start-up: once an update has been
// renamed over it, /proc/self/exe names the deleted old file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace qmr::update {

// The variable that tells the next instance it is a relaunch after an update.
inline constexpr const char* kRelaunchHiddenVar = "QMR_RELAUNCH_HIDDEN";

// Saves the running executable's absolute path (from /proc/self/exe) and the
// arguments. Call once at start-up, on the main thread.
Result<void> record_launch(int argc, const char* const* argv);
// The same with a given path (tests, and systems without /proc).
void record_launch(std::filesystem::path executable, std::vector<std::string> args);

// The path saved by record_launch; empty before it.
std::filesystem::path launched_executable();

// Marks every descriptor from 3 up close-on-exec and executes the saved path
// with the saved arguments and an explicit environment: the agent's
// environment (process_env.hpp) with QMR_RELAUNCH_HIDDEN=1. Call it on the
// main thread once the event loop has ended and the shell has cleaned up.
// Returns only on failure, with its text.
Result<void> relaunch_hidden();

}  // namespace qmr::update
