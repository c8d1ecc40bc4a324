#include <cerrno>
#include <system_error>

#include "alert_monitor_tui/terminal.h"

namespace alert_monitor_tui::terminal {

alert_monitor_core::Result<RawMode> RawMode::enable(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    return alert_monitor_core::Error(std::system_category().message(errno));
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    return alert_monitor_core::Error(std::system_category().message(errno));
  }
  return RawMode(fd, saved);
}

RawMode::RawMode(RawMode&& other) noexcept
    : fd_(other.fd_), saved_(other.saved_), active_(other.active_) {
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
