/*
 * Runs the system tools and passes their cleaned output to the parsers. A tool that cannot be
 * started gives an absent value, which the parsers turn into their defaults.
 */
#include <string_view>

#include "core/core.hpp"
#include "core/probes.hpp"
#include "platform/system/process.hpp"

namespace qmr {

std::optional<std::string> run_command(const std::string& program, const std::vector<std::string>& args) {
  auto out = sys::run_process(program, args);
  if (!out.started) return std::nullopt;
  return tool_output(out.stdout_bytes);
}

PowerInfo read_power() { return parse_pmset(run_command("pmset", {"-g", "batt"})); }

std::string probe_model() { return parse_model(run_command("system_profiler", {"SPHardwareDataType", "-json"})); }

SessionAndPower probe_session_and_power(SessionControl& session) {
  SessionAndPower r;
  r.power = read_power();
  // No answer from the system counts as unlocked.
  r.locked = session.screen_is_locked().value_or(false);
  return r;
}

}  // namespace qmr
