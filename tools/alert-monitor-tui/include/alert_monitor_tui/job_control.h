// Job control: Ctrl+Z, SIGTSTP and SIGCONT for a program that holds the
// terminal in raw mode.
//
// A stopped program must leave the terminal as the shell expects it (cooked
// mode, wrapping on) and take it back when it continues. A plain SIGTSTP
// would stop the process with the terminal still raw; so the program takes
// SIGTSTP over: it gives the terminal back, then stops itself with SIGSTOP.
// SIGCONT (after our own stop or anyone else's SIGSTOP) takes the terminal
// again and draws the box afresh below whatever was printed meanwhile.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace alert_monitor_tui::app {

struct JobControlHooks {
  // Gives the terminal back, just before the process stops.
  std::function<void()> before_stop;
  // Takes the terminal again and redraws, once the process continues.
  std::function<void()> after_continue;
};

// Thread safety: not thread-safe; the hooks run on the executor given to
// start, which must be the one thread of the main task, so that they never
// run in the middle of one of its display operations.
class JobControl {
 public:
  // Takes over SIGTSTP and watches SIGCONT until stop() or destruction.
  // When the signals cannot be taken over, the process keeps their default
  // actions and the hooks never run.
  static std::unique_ptr<JobControl> start(const boost::asio::any_io_executor& executor,
                                           JobControlHooks hooks);

  ~JobControl();
  JobControl(const JobControl&) = delete;
  JobControl& operator=(const JobControl&) = delete;

  // Hands the signals back to their default actions; the hooks no longer run.
  void stop() noexcept;

  struct State;

 private:
  explicit JobControl(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Stops the process as the terminal's suspend key would (Ctrl+Z, which raw
// mode delivers as a byte): raises SIGTSTP.
void request_suspend() noexcept;

}  // namespace alert_monitor_tui::app
