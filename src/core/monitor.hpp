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
#include "core/probes.hpp"
#include "support/runtime.hpp"

namespace qmr {

struct MonitorTimings {
  std::chrono::milliseconds period = std::chrono::seconds(5);
};

// Publishes the model once, then every period publishes power and lock state
// when they differ from the snapshot. Never returns.
rt::Task<void> monitor_loop(std::shared_ptr<Core> core, MonitorTimings timings = {});

}  // namespace qmr
