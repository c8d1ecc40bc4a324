// RawMode: the terminal in raw mode for as long as the guard lives.
//
// Raw mode turns off line buffering, echo, signal keys (Ctrl+C arrives as a
// byte, not as SIGINT) and output post-processing. The guard restores the
// saved settings when it is destroyed, so every way out of the scope that
// holds it, an exception included, leaves the terminal as it was found;
// while raw mode is on, the saved settings are also the last resort's
// (last_resort.h). A change interrupted by a signal is retried.
//
// Thread safety: not thread-safe; one owner.
#pragma once

#include <termios.h>
#include <unistd.h>

#include "alert_monitor_core/error.h"

namespace alert_monitor_tui::terminal {

class RawMode {
 public:
  // Switches the terminal on `fd` to raw mode. Fails with the operating
  // system's error text (e.g. "Inappropriate ioctl for device" when `fd` is
  // not a terminal); the terminal is then unchanged.
  static alert_monitor_core::Result<RawMode> enable(int fd = STDIN_FILENO);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Restores the saved settings now; the destructor then does nothing.
  // Returns false when the terminal refused them.
  bool restore() noexcept;

  // For job control: pause() puts the saved settings back while the process
  // is stopped, resume() switches to raw mode again (reading the settings
  // afresh after a pause, since the shell may have changed them meanwhile). The guard stays
  // in charge: its destructor restores the settings either way. Return false
  // when the terminal refused.
  bool pause() noexcept;
  bool resume() noexcept;

  // True when raw mode is on (not paused) but the terminal's settings are
  // no longer the raw ones this guard set: someone (a shell after a stop)
  // changed them.
  bool modes_changed() const noexcept;

 private:
  RawMode(int fd, const termios& saved) noexcept : fd_(fd), saved_(saved), active_(true) {}

  int fd_;
  termios saved_;
  bool active_;
  bool paused_ = false;
};

}  // namespace alert_monitor_tui::terminal
