// The interrupt watcher: SIGINT, SIGTERM and SIGHUP raise the shutdown flag.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "alert_monitor_core/shutdown_flag.h"

namespace alert_monitor_tui::app {

// Takes over SIGINT, SIGTERM and SIGHUP before returning, so from then on
// none of them ends the process; then waits for them on a strand of
// `executor`, detached, until the executor's context is stopped. On the
// first: logs "Shutdown signal received" and sets the flag to true if a
// receiver exists. Later ones are taken and change nothing, so a second
// signal cannot cut the orderly stop short. A signal that cannot be watched
// is logged as "Failed to listen for Ctrl+C: {error}"; the flag is left
// alone.
void start_interrupt_watcher(const boost::asio::any_io_executor& executor,
                             alert_monitor_core::events::ShutdownSender shutdown);

// Blocks those signals in the calling thread. Called by the last thread
// left, just before the context (and with it the watcher, which hands the
// signals back to their default action) is destroyed: a signal in that
// last moment then stays pending instead of ending the process with a
// signal status after an orderly stop.
void hold_stop_signals() noexcept;

}  // namespace alert_monitor_tui::app
