// Running a system tool: found on PATH, arguments handed over as argv (never
// through a shell), empty standard input, standard output captured whole,
// standard error discarded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/clock.hpp"

namespace qmr::sys {

// Finds programs on PATH the way execvp does (the first regular, executable
// file of that name; a name holding a slash as it stands) without starting
// anything, and remembers the answer: the monitor asks for the same absent
// tools every few seconds, and trying each PATH entry is an execve apiece.
// An answer is asked again after `recheck`, at once when PATH changes, and
// when the program found fails to start.
class ToolFinder {
 public:
  struct Options {
    std::chrono::milliseconds recheck = std::chrono::minutes(10);
    std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
    // Whether `path` is a regular file we may execute.
    std::function<bool(const std::string& path)> is_executable;
  };
  ToolFinder();
  explicit ToolFinder(Options options);

  std::optional<std::string> find(const std::string& program);
  void forget(const std::string& program);

 private:
  struct Entry {
    std::optional<std::string> path;
    Instant found_at;
  };
  Options options_;
  std::mutex mutex_;
  std::optional<std::string> search_path_;  // the PATH the entries were found on
  std::map<std::string, Entry, std::less<>> entries_;
};

struct ProcessOutput {
  // False when the program could not be started at all (not found, not
  // executable, no resources).
  bool started = false;
  // Everything the program wrote to standard output, as raw bytes.
  std::string stdout_bytes;
};

// Starts `program` (found by `tools`) with `args` and waits for it to end. The
// exit status is not looked at. Safe to call from several threads at once.
ProcessOutput run_process(ToolFinder& tools, const std::string& program, const std::vector<std::string>& args);
// The same with the process's own finder.
ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args);

}  // namespace qmr::sys
