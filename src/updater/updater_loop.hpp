// The self-update task: a minute after start-up, then every six hours counted
// from the end of the previous cycle, asks the update facility for a newer
// release; once one is installed, waits until the window is hidden and has
// the shell restart the agent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "updater/update_host.hpp"
#include "support/clock.hpp"
#include "support/runtime.hpp"

namespace qmr {

struct UpdaterTimings {
  Duration first_wait = std::chrono::seconds(60);
  Duration between_cycles = std::chrono::seconds(21600);
  Duration window_poll = std::chrono::seconds(300);
};

// One sleep of the given length on the task's executor. Tests pass their own.
using UpdaterSleep = std::function<rt::Task<void>(Duration)>;

// The task body; never returns. An empty `sleep` uses a steady timer.
rt::Task<void> updater_loop(std::shared_ptr<UpdateHost> host, UpdaterTimings timings = {}, UpdaterSleep sleep = {});

// Sets QMR_RELAUNCH_HIDDEN to "1" in the agent's environment, under the
// process-wide environment lock (see platform/update/process_env.hpp).
void mark_relaunch_hidden();

}  // namespace qmr
