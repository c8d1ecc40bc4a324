// The pipe mode (--output jsonl): each alert that passes the tier filter
// becomes one JSON line on standard output (alert_json_line.h); there is no
// box, no raw mode and no key reading.
//
// Rows from the broker (Evaluated, late ones included) and from the
// WebSocket server (Row) are written in the order they arrive. The state of
// the source (connecting, connected, down, catching up) and its errors go to
// the log, never to standard output. Breaking-news updates are left out: a
// line already carries the news its alert arrived with, and a line once
// written cannot be changed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "alert_monitor_core/alert_channel.h"
#include "alert_monitor_core/alert_event.h"
#include "alert_monitor_tui/line_writer.h"
#include "zorvane_types_core/quality_tier.h"

namespace alert_monitor_tui::pipe_output {

// The line one event becomes: an alert at or above `min_tier`; nullopt for
// any other event (a source's state is logged here) and for a row below the
// filter.
std::optional<std::string> line_for_event(alert_monitor_core::events::AlertEvent&& event,
                                          zorvane_types_core::QualityTier min_tier);

// Writes the line of every event to `writer` until the channel has closed and
// is drained. A writer that has ended (the reader went away) is the caller's
// to act on, through its end handler: the events are still taken, so the
// source is never held up.
boost::asio::awaitable<void> run_pipe_loop(alert_monitor_core::events::AlertReceiver& alerts,
                                           LineWriter& writer,
                                           zorvane_types_core::QualityTier min_tier);

}  // namespace alert_monitor_tui::pipe_output
