// The session-and-power monitor and the system probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/core.hpp"
#include "support/runtime.hpp"

namespace qmr {

// Runs a system tool found on PATH; its standard output trimmed of Unicode
// white space, or none when it could not be started, printed invalid UTF-8 or
// printed only white space. The exit status is not looked at.
std::optional<std::string> run_command(const std::string& program, const std::vector<std::string>& args);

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

struct MonitorTimings {
  std::chrono::milliseconds period = std::chrono::seconds(5);
};

// Publishes the model once, then every period publishes power and lock state
// when they differ from the snapshot. Never returns.
rt::Task<void> monitor_loop(std::shared_ptr<Core> core, MonitorTimings timings = {});

}  // namespace qmr
