// The last resort: the terminal given back when the program dies without
// leaving in order.
//
// An orderly stop restores the terminal through the terminal session. A
// crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL), an abort (a failed assertion, an
// exception nobody catches, which ends in std::terminate) would leave it in
// raw mode with wrapping off. Once installed, those ways out first restore
// what is armed here (the saved terminal settings, the wrapping switch)
// with async-signal-safe calls only, then take their usual course: the
// previous handler, or the default action (a core dump, the status of the
// signal).
//
// Thread safety: arm and disarm from one thread; restore_now from any
// thread or a signal handler.
#pragma once

#include <termios.h>

namespace alert_monitor_tui::terminal::last_resort {

// Installs the std::terminate handler and the fatal-signal handlers, once.
void install() noexcept;

// The settings to put back on the terminal `fd`; disarm_modes forgets them.
void arm_modes(int fd, const termios& saved) noexcept;
void disarm_modes() noexcept;

// Wrapping is off on the terminal written through `fd`: switch it back on
// (waiting at most 100 ms for a terminal that does not read).
void arm_wrap(int fd) noexcept;
void disarm_wrap() noexcept;

// Restores what is armed, then disarms it. Async-signal-safe.
void restore_now() noexcept;

}  // namespace alert_monitor_tui::terminal::last_resort
