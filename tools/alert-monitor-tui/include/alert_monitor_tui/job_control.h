// Job control: SIGTSTP and SIGCONT for a program that holds the terminal in
// raw mode.
//
// A stopped program must leave the terminal as the shell expects it (cooked
// mode, wrapping on) and take it back when it continues. So the program
// catches SIGTSTP (and raw mode delivers Ctrl+Z as a byte), gives the
// terminal back, and then stops the way full-screen programs do: SIGTSTP
// set to its default action and raised. The kernel discards that signal in
// a process group that no shell watches (an orphaned group: a tmux window's
// command, `ssh -t host alert-monitor`), where a stop would never be
// undone; the raise then returns at once and the program carries on. A
// SIGTSTP that the parent left ignored stays ignored, and Ctrl+Z then does
// nothing.
//
// SIGCONT also arrives after a stop the program did not make (kill -STOP)
// and when nobody stopped it at all; the hook decides whether anything
// needs doing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace alert_monitor_tui::app {

struct JobControlHooks {
  // SIGTSTP arrived: give the terminal back, stop (JobControl::stop_process)
  // and take it again.
  std::function<void()> on_stop_request;
  // SIGCONT arrived.
  std::function<void()> on_continue;
};

// Thread safety: not thread-safe; the hooks run on the executor given to
// start, which must be the one thread of the main task, so that they never
// run in the middle of one of its display operations.
class JobControl {
 public:
  // Watches SIGTSTP (unless it is ignored) and SIGCONT until stop() or
  // destruction. When the signals cannot be taken over, the process keeps
  // their default actions and the hooks never run.
  static std::unique_ptr<JobControl> start(const boost::asio::any_io_executor& executor,
                                           JobControlHooks hooks);

  ~JobControl();
  JobControl(const JobControl&) = delete;
  JobControl& operator=(const JobControl&) = delete;

  // False when SIGTSTP was ignored at start: the program must not stop.
  bool may_stop() const noexcept;

  // Stops the process with SIGTSTP's default action and returns once it
  // continues (or at once, when the kernel discards the signal). The whole
  // process group stops when `whole_group` (Ctrl+Z, which the terminal
  // would have sent to the whole job), else this process only (a SIGTSTP
  // someone sent to it). Does nothing unless may_stop().
  void stop_process(bool whole_group) noexcept;

  // Hands the signals back to their default actions (SIGTSTP: as found);
  // the hooks no longer run.
  void stop() noexcept;

  struct State;

 private:
  explicit JobControl(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace alert_monitor_tui::app
