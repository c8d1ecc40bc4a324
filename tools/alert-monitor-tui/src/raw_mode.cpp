#include <cerrno>
#include <system_error>

#include "alert_monitor_tui/last_resort.h"
#include "alert_monitor_tui/terminal.h"

namespace alert_monitor_tui::terminal {

namespace {

// A signal (SIGCONT, SIGWINCH, a SIGTTOU stop after `bg`) can interrupt
// tcsetattr; the settings must still be applied.
bool set_modes(int fd, const termios& modes) noexcept {
  for (;;) {
    if (::tcsetattr(fd, TCSANOW, &modes) == 0) return true;
    if (errno != EINTR) return false;
  }
}

termios raw_from(const termios& cooked) noexcept {
  termios raw = cooked;
  ::cfmakeraw(&raw);
  return raw;
}

// Switches `fd` to raw mode, keeping its present settings in `saved`.
// TCSANOW: the change must not wait for output to drain, which a stalled
// terminal would never do.
bool enter_raw(int fd, termios& saved) noexcept {
  if (::tcgetattr(fd, &saved) != 0) return false;
  last_resort::arm_modes(fd, saved);
  if (set_modes(fd, raw_from(saved))) return true;
  last_resort::disarm_modes();
  return false;
}

}  // namespace

alert_monitor_core::Result<RawMode> RawMode::enable(int fd) {
  termios saved{};
  if (!enter_raw(fd, saved)) {
    return alert_monitor_core::Error(std::system_category().message(errno));
  }
  return RawMode(fd, saved);
}

bool RawMode::pause() noexcept {
  if (!active_) return true;
  paused_ = true;
  return set_modes(fd_, saved_);
}

bool RawMode::resume() noexcept {
  if (!active_) return true;
  if (!paused_) {
    // Stopped by someone else (SIGSTOP): the terminal may still be raw, and
    // what it holds now is not what to restore at the end.
    return set_modes(fd_, raw_from(saved_));
  }
  paused_ = false;
  termios saved{};
  if (!enter_raw(fd_, saved)) return false;
  saved_ = saved;
  return true;
}

RawMode::RawMode(RawMode&& other) noexcept
    : fd_(other.fd_), saved_(other.saved_), active_(other.active_), paused_(other.paused_) {
  other.active_ = false;
}

RawMode::~RawMode() {
  restore();
}

bool RawMode::restore() noexcept {
  if (!active_) return true;
  active_ = false;
  const bool restored = set_modes(fd_, saved_);
  last_resort::disarm_modes();
  return restored;
}

bool RawMode::modes_changed() const noexcept {
  if (!active_ || paused_) return false;
  termios now{};
  if (::tcgetattr(fd_, &now) != 0) return false;
  const termios raw = raw_from(saved_);
  return now.c_iflag != raw.c_iflag || now.c_oflag != raw.c_oflag || now.c_lflag != raw.c_lflag ||
         now.c_cflag != raw.c_cflag || now.c_cc[VMIN] != raw.c_cc[VMIN] ||
         now.c_cc[VTIME] != raw.c_cc[VTIME];
}

}  // namespace alert_monitor_tui::terminal
