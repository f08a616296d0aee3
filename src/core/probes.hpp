// The system probes: computer facts read from system tools and the session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"

namespace qmr {

class SessionControl;

// Runs a system tool found on PATH; its standard output trimmed of Unicode
// white space, or none when it could not be started, printed invalid UTF-8 or
// printed only white space. The exit status is not looked at.
std::optional<std::string> run_command(const std::string& program, const std::vector<std::string>& args);

// What run_command makes of the bytes a tool printed: the text trimmed of
// Unicode white space, or none when it is not UTF-8 or nothing is left.
std::optional<std::string> tool_output(std::string_view stdout_bytes);

// Parses the output of "pmset -g batt" (none: the tool gave nothing).
PowerInfo parse_pmset(const std::optional<std::string>& out);
// Parses the output of "system_profiler SPHardwareDataType -json".
std::string parse_model(const std::optional<std::string>& out);

PowerInfo read_power();
std::string probe_model();

struct SessionAndPower {
  PowerInfo power;
  bool locked = false;
};
SessionAndPower probe_session_and_power(SessionControl& session);


}  // namespace qmr
