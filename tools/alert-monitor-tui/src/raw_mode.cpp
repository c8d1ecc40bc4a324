#include <cerrno>
#include <system_error>

#include "alert_monitor_tui/terminal.h"

namespace alert_monitor_tui::terminal {

namespace {

// Switches `fd` to raw mode, keeping its present settings in `saved`.
// TCSANOW: the change must not wait for output to drain, which a stalled
// terminal would never do.
bool enter_raw(int fd, termios& saved) noexcept {
  if (::tcgetattr(fd, &saved) != 0) return false;
  termios raw = saved;
  ::cfmakeraw(&raw);
  return ::tcsetattr(fd, TCSANOW, &raw) == 0;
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
  return ::tcsetattr(fd_, TCSANOW, &saved_) == 0;
}

bool RawMode::resume() noexcept {
  if (!active_) return true;
  if (!paused_) {
    // Stopped by someone else (SIGSTOP): the terminal may still be raw, and
    // what it holds now is not what to restore at the end.
    termios raw = saved_;
    ::cfmakeraw(&raw);
    return ::tcsetattr(fd_, TCSANOW, &raw) == 0;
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
  return ::tcsetattr(fd_, TCSANOW, &saved_) == 0;
}

}  // namespace alert_monitor_tui::terminal
