// The window's own process: the same executable, started by the agent with
// one end of a socket pair. It shows the GTK window and its WebKit view, and
// leaves every decision to the agent: what the page may call, what it is
// served, when the window hides and when the process ends (the agent closes
// the socket, or goes away).
#pragma once

#include <optional>

namespace qmr::shell {

// When this process was started as a window's process, runs it and returns
// its exit status; otherwise returns nothing at once. Called first thing in
// main(), before any thread starts.
std::optional<int> run_window_host_if_asked();

}  // namespace qmr::shell
