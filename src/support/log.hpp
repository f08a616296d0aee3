// The agent's log: one line per call on standard error, each written with a
// single write so that lines from several threads never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qmr {

// Writes `line` followed by a line feed. `line` starts with its area, as in
// "[ws] connexion impossible : …".
void log_line(std::string_view line);

// Tests capture the log by installing a sink; an empty function restores
// standard error. The sink receives the line without its line feed.
using LogSink = std::function<void(std::string_view)>;
void set_log_sink(LogSink sink);

}  // namespace qmr
