/*
 * Puts the terminal back when the process dies of a fatal signal or std::terminate. install()
 * hooks both paths, and each ends in restore_now() before the earlier handler or the default
 * action takes over. arm_modes() and arm_wrap() publish a descriptor in an atomic, where -1 means
 * nothing to restore; the disarm calls withdraw it. restore_now() also takes the descriptor out,
 * so each armed restore happens once.
 */
#include "alert_monitor_tui/last_resort.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "alert_monitor_tui/auto_wrap.h"

namespace alert_monitor_tui::terminal::last_resort {
namespace {

constexpr std::array FATAL_SIGNALS = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Written before the matching fd is published, read by restore_now.
termios g_saved{};
std::atomic<int> g_modes_fd{-1};
std::atomic<int> g_wrap_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers read them");

std::array<struct sigaction, FATAL_SIGNALS.size()> g_previous{};
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_installed{false};

// Sends the whole sequence, going on after short writes. Each round waits at most 100 ms for room,
// so a stalled terminal cannot keep a dying process alive.
void write_wrap_on(int fd) noexcept {
  constexpr std::string_view WRAP_ON = AUTO_WRAP_ON;
  const char* bytes = WRAP_ON.data();
  std::size_t left = WRAP_ON.size();
  while (left > 0) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0 || (p.revents & POLLOUT) == 0) return;
    const ssize_t n = ::write(fd, bytes, left);
    if (n <= 0) return;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  restore_now();
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    if (FATAL_SIGNALS[i] != signal) continue;
    const struct sigaction& previous = g_previous[i];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
      // A handler from before (a sanitizer's report): its turn.
      ::sigaction(signal, &previous, nullptr);
      previous.sa_sigaction(signal, info, context);
      return;
    }
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
        previous.sa_handler != SIG_IGN) {
      ::sigaction(signal, &previous, nullptr);
      previous.sa_handler(signal);
      return;
    }
  }
  // The default action: a fault raised by an instruction repeats once the
  // handler returns; a signal that was sent is sent again (it stays pending
  // until the handler returns, since it is blocked meanwhile).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // A si_code of zero or below marks a signal sent by a process, as abort() does, which would not
  // recur by itself. A positive one comes from the kernel for a fault, and the instruction runs
  // again.
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

[[noreturn]] void on_terminate() {
  restore_now();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // Reached when there was no earlier handler or it returned. The SIGABRT raised here enters
  // on_fatal_signal(), whose restore_now() then finds both descriptors already at -1.
  std::abort();
}

}  // namespace

void install() noexcept {
  // A second pass would save our own handlers as the previous ones, and on_terminate() would then
  // call itself without end.
  if (g_installed.exchange(true)) return;
  g_previous_terminate = std::set_terminate(on_terminate);
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(FATAL_SIGNALS[i], &action, &g_previous[i]);
  }
}

void arm_modes(int fd, const termios& saved) noexcept {
  // Withdrawn first, so that a signal arriving during the copy finds -1 rather than a half-written
  // g_saved.
  g_modes_fd.store(-1);
  g_saved = saved;
  g_modes_fd.store(fd);
}

void disarm_modes() noexcept {
  g_modes_fd.store(-1);
}

void arm_wrap(int fd) noexcept {
  g_wrap_fd.store(fd);
}

void disarm_wrap() noexcept {
  g_wrap_fd.store(-1);
}

void restore_now() noexcept {
  const int modes_fd = g_modes_fd.exchange(-1);
  if (modes_fd >= 0) {
    while (::tcsetattr(modes_fd, TCSANOW, &g_saved) != 0 && errno == EINTR) {
    }
  }
  const int wrap_fd = g_wrap_fd.exchange(-1);
  if (wrap_fd >= 0) write_wrap_on(wrap_fd);
}

}  // namespace alert_monitor_tui::terminal::last_resort
