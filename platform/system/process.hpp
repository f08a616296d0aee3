// Running a system tool: found on PATH, arguments handed over as argv (never
// through a shell), empty standard input, standard output captured whole,
// standard error discarded.
#pragma once

#include <string>
#include <vector>

namespace qmr::sys {

struct ProcessOutput {
  // False when the program could not be started at all (not found, not
  // executable, no resources).
  bool started = false;
  // Everything the program wrote to standard output, as raw bytes.
  std::string stdout_bytes;
};

// Starts `program` with `args` and waits for it to end. The exit status is not
// looked at. Safe to call from several threads at once.
ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args);

}  // namespace qmr::sys
