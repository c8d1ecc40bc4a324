// The interrupt watcher: SIGINT raises the shutdown flag.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "alert_monitor_core/shutdown_flag.h"

namespace alert_monitor_tui::app {

// Takes over SIGINT before returning, so from then on the signal no longer
// ends the process; then waits for it on a strand of `executor`, detached.
// On the first SIGINT: logs "Shutdown signal received" and sets the flag to
// true if a receiver exists. If the signal cannot be watched, logs "Failed
// to listen for Ctrl+C: {error}" and leaves the flag alone.
void start_interrupt_watcher(const boost::asio::any_io_executor& executor,
                             alert_monitor_core::events::ShutdownSender shutdown);

}  // namespace alert_monitor_tui::app
