// AutoWrapOff: the terminal's automatic margin switched off for as long as
// the guard lives.
//
// The box is redrawn in place by moving the cursor up by its height. A line
// wider than the terminal would wrap onto the next line, the box would then
// take more lines than the cursor moves over, and every redraw would leave a
// copy of it behind. With the automatic margin off (DECAWM reset, ESC [ ? 7 l)
// a long line is cut at the right edge instead: characters beyond it overwrite
// the last column, and the line feed still ends the line. The guard switches
// the margin back on (ESC [ ? 7 h) when it is destroyed or restored, so every
// way out of the scope that holds it, an error or an exception included,
// leaves the terminal wrapping as before.
//
// Thread safety: not thread-safe; one owner.
#pragma once

#include "alert_monitor_tui/terminal_output.h"

namespace alert_monitor_tui::terminal {

// Switch the automatic margin off and back on.
inline constexpr const char* AUTO_WRAP_OFF = "\x1b[?7l";
inline constexpr const char* AUTO_WRAP_ON = "\x1b[?7h";

class AutoWrapOff {
 public:
  // Writes AUTO_WRAP_OFF to `out` (flushed). `out` must outlive the guard.
  explicit AutoWrapOff(display::TerminalOutput& out) noexcept;

  AutoWrapOff(AutoWrapOff&& other) noexcept;
  AutoWrapOff& operator=(AutoWrapOff&&) = delete;
  AutoWrapOff(const AutoWrapOff&) = delete;
  AutoWrapOff& operator=(const AutoWrapOff&) = delete;
  ~AutoWrapOff();

  // Writes AUTO_WRAP_ON now (flushed); the destructor then writes nothing.
  void restore() noexcept;

  // For job control: wrapping on while the process is stopped, off again
  // once it continues. The guard stays in charge.
  void pause() noexcept;
  void resume() noexcept;

 private:
  display::TerminalOutput* out_;  // null once restored or moved from
};

}  // namespace alert_monitor_tui::terminal
