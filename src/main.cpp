#include "lib/agent.hpp"
#include "platform/shell/window_host.hpp"

int main() {
  // The window's own process is this executable too.
  if (auto status = qmr::shell::run_window_host_if_asked()) return *status;
  qmr::run();
}
