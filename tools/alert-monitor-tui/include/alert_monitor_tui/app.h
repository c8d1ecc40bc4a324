// The program: runtime, start-up sequence, event loop and shutdown.
#pragma once

namespace alert_monitor_tui::app {

// Builds the runtime (an io_context run by one thread), runs the
// main task on it and returns the process exit status: 0 after an orderly
// stop and for help or version output, 1 after a start-up error (reported on
// standard error), 2 for a usage error, 101 when the runtime cannot be built.
int run_process(int argc, const char* const* argv, const char* const* envp);

}  // namespace alert_monitor_tui::app
