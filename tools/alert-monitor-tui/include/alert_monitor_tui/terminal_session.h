// The terminal session: the one owner of the terminal's modes.
//
// Raw mode, the wrapping switch, the box's writer, the key reader and job
// control all change what the user's terminal does; the session holds them
// together and is the only code that switches them. Its four moves:
//
//   enter    raw mode on standard input, then the keys, then wrapping off
//            and job control (enter_raw_mode, start_keys, start_drawing).
//   suspend  Ctrl+Z or SIGTSTP: the box erased, wrapping on, cooked mode,
//            the process stopped (job_control.h); then resume.
//   resume   raw mode and wrapping off again, the box drawn afresh below
//            whatever was printed meanwhile. After a SIGCONT that no stop of
//            ours came before, only when the terminal's settings show that
//            someone changed them (a SIGCONT to a running program changes
//            nothing on screen), and then in place over the stale box when
//            the terminal says the cursor is still where the box left it.
//   leave    keys and job control stopped, frames not yet started dropped,
//            the box erased, wrapping on, the settings restored, and what
//            waits for the terminal written while it keeps taking bytes
//            (given up after STOP_WAIT without progress).
//
// The destructor leaves, so an exception leaves the terminal usable too;
// while raw mode is on the last resort (last_resort.h) is armed for the ways
// out that run no destructor.
//
// Thread safety: not thread-safe; the main task's thread only.
#pragma once

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "alert_monitor_core/error.h"
#include "alert_monitor_tui/event_loop.h"
#include "alert_monitor_tui/terminal_output.h"
#include "alert_monitor_tui/terminal_writer.h"
#include "alert_monitor_tui/threaded_writer.h"

namespace alert_monitor_tui::app {

// How long the program waits for a terminal that takes nothing, when it
// stops or suspends: the screen is best effort, the exit is not.
inline constexpr std::chrono::milliseconds STOP_WAIT(1000);

// The box's output: a non-blocking writer of its own on the terminal (or
// pipe) behind standard output; when that cannot be opened afresh, a writer
// thread on standard output itself; standard output as it is when it is a
// regular file, which never stalls.
class TerminalOut {
 public:
  // `reopen` opens the terminal or pipe behind a descriptor afresh,
  // non-blocking (display::open_nonblocking_output); tests make it fail.
  explicit TerminalOut(const boost::asio::any_io_executor& executor, int fd = STDOUT_FILENO,
                       int (*reopen)(int) noexcept = display::open_nonblocking_output);

  display::TerminalOutput& output();

  // The descriptor the box goes to.
  int descriptor();

  // What waits for the terminal (for tests).
  std::size_t pending_bytes() const;

  // Drops the frames that have not started.
  void drop_unstarted_frames();

  // Writes what waits for the terminal while it keeps taking bytes.
  void drain();

  // The last words: what waits for the terminal, then `farewell` on standard
  // error (which gets what is left of STOP_WAIT, if anything).
  void finish(std::string_view farewell);

 private:
  int fd_;
  display::FdOutput plain_;
  std::optional<display::TerminalWriter> writer_;
  std::optional<display::ThreadedWriter> threaded_;
};

// What the session asks of the box.
struct SessionScreen {
  std::function<void()> erase;       // the box goes (TerminalDisplay::clear)
  std::function<void()> draw_below;  // drawn afresh (TerminalDisplay::redraw_below)
  // After an outside stop: find out whether the stale box can be drawn over
  // (TerminalDisplay::locate_box), and give up after LOCATE_WAIT
  // (give_up_locating). Without them the box is drawn below.
  std::function<void()> locate;
  std::function<void()> give_up_locating;
  // Answers to cursor queries still on their way
  // (TerminalDisplay::unanswered_cursor_queries): read and dropped before
  // the terminal goes back to the shell, which would take them for input.
  std::function<std::uint64_t()> unanswered_queries;
  std::function<void(std::uint64_t)> answers_dropped;  // cursor_answers_dropped
};

// How long the terminal has to say where the cursor is.
inline constexpr std::chrono::milliseconds LOCATE_WAIT(100);

class TerminalSession {
 public:
  // `out` and what `screen`'s functions use must outlive the session.
  TerminalSession(const boost::asio::any_io_executor& executor, TerminalOut& out);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Raw mode on standard input; fails with the operating system's error.
  alert_monitor_core::Result<void> enter_raw_mode();
  // Raw mode off again, for a start-up that ends before drawing.
  void restore_modes();
  // The key reader on standard input; fails with the operating system's
  // error. The source stays valid until the session ends.
  alert_monitor_core::Result<event_loop::KeySource*> start_keys();
  // Wrapping off and job control on: the box may be drawn from now on.
  void start_drawing(SessionScreen screen);

  // Ctrl+Z: suspends the whole job, unless SIGTSTP was ignored at start
  // (then nothing happens). Returns once the process runs again.
  void suspend();

  // Ends the keys and job control (first step of leave).
  void stop_input();
  // Leaves (see above), then writes `farewell` (may be empty) to standard
  // error. Later calls do nothing.
  void leave(std::string_view farewell);

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace alert_monitor_tui::app
