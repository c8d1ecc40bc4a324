// Terminal resizes, counted.
//
// When the terminal changes size, a terminal that reflows its lines moves
// what is on screen, so the box is no longer where the in-place redraw
// expects it. The display (TerminalDisplay::follow_resizes) compares this
// count before each frame and, when it moved, draws the whole screen afresh.
#pragma once

#include <cstdint>
#include <optional>

namespace alert_monitor_tui::terminal {

// Starts counting SIGWINCH deliveries: installs a handler that only bumps an
// atomic counter (restarting interrupted system calls). Idempotent. Returns
// false when the handler could not be installed.
bool watch_resizes() noexcept;

// SIGWINCH deliveries since watch_resizes. Async-signal-safe; any thread.
std::uint64_t resize_count() noexcept;

// The rows of the terminal behind standard output (or, failing that,
// standard input); nullopt when neither is a terminal or it reports none.
std::optional<std::uint64_t> terminal_rows() noexcept;

}  // namespace alert_monitor_tui::terminal
