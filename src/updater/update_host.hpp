// What the update loop needs from the application shell. The shell
// implements it; the tests use a fake.
#pragma once

#include "platform/update/updater.hpp"
#include "support/runtime.hpp"

namespace qmr {

enum class WindowVisibility {
  visible,
  hidden,
  missing,       // no window "main", or it is not the shell's web-view window
  query_failed,  // the visibility query answered with an error
};

class UpdateHost {
 public:
  virtual ~UpdateHost() = default;

  // The updater configuration: the manifest's `updater` settings and version,
  // the saved executable path and an HTTP client. Read at every cycle.
  virtual update::UpdaterConfig updater_config() = 0;

  // Looks up the window "main" and asks whether it is visible; answered on
  // the main thread. Callable from any thread.
  virtual rt::Task<WindowVisibility> main_window_visibility() = 0;

  // Has the main thread end the event loop, clean up and start the installed
  // agent in place of this process (update::relaunch_hidden). Returns at once
  // to the calling task, which then waits for the process to end.
  virtual void restart() = 0;
};

}  // namespace qmr
