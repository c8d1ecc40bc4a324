#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "alert_monitor_tui/terminal_output.h"

namespace alert_monitor_tui::display {
namespace {

// How long one stall of a non-blocking descriptor may hold up the display
// before the rest of the frame is dropped.
constexpr int STALL_TIMEOUT_MS = 1000;

// Waits until `fd` accepts more bytes; false on timeout or error.
bool wait_writable(int fd) noexcept {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, STALL_TIMEOUT_MS);
    if (ready > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void FdOutput::write(std::string_view bytes) noexcept {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, p, left);
    if (written > 0) {
      p += written;
      left -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd_)) continue;
    return;  // closed terminal, full disk, stalled for too long: drop the rest
  }
}

TerminalOutput& standard_output() noexcept {
  static FdOutput out(STDOUT_FILENO);
  return out;
}

TerminalOutput& standard_error() noexcept {
  static FdOutput err(STDERR_FILENO);
  return err;
}

}  // namespace alert_monitor_tui::display
