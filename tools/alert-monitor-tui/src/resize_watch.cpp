/*
 * Counts window-size signals and asks the terminal for its height. The handler only adds to a
 * counter, so a caller can detect a resize by comparing two counts.
 */
#include "alert_monitor_tui/resize_watch.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace alert_monitor_tui::terminal {
namespace {

std::atomic<std::uint64_t> g_resizes{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the signal handler needs it");

void count_resize(int) {
  g_resizes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

bool watch_resizes() noexcept {
  struct sigaction action {};
  action.sa_handler = count_resize;
  ::sigemptyset(&action.sa_mask);
  // SA_RESTART lets restartable system calls resume after the signal instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGWINCH, &action, nullptr) == 0;
}

std::uint64_t resize_count() noexcept {
  return g_resizes.load(std::memory_order_relaxed);
}

std::optional<std::uint64_t> terminal_rows() noexcept {
  for (const int fd : {STDOUT_FILENO, STDIN_FILENO}) {
    winsize size{};
    // Zero rows counts as no answer, so standard input is tried next.
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
  }
  return std::nullopt;
}

}  // namespace alert_monitor_tui::terminal
