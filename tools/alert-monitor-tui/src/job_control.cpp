#include "alert_monitor_tui/job_control.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/signal_set.hpp>

namespace alert_monitor_tui::app {

struct JobControl::State {
  State(const boost::asio::any_io_executor& executor, JobControlHooks h)
      : signals(executor), hooks(std::move(h)) {}

  boost::asio::signal_set signals;
  JobControlHooks hooks;
  bool tstp_watched = false;  // SIGTSTP is ours (it was not ignored)
  bool stopped = false;       // stop() was called
};

namespace {

using State = JobControl::State;

bool ignored_at_start(int signal) noexcept {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void wait_for_signal(const std::shared_ptr<State>& state) {
  state->signals.async_wait([state](const boost::system::error_code& error, int signal) {
    if (error || state->stopped) return;  // stop(), or the runtime shutting down
    if (signal == SIGTSTP) {
      if (state->hooks.on_stop_request) state->hooks.on_stop_request();
    } else if (signal == SIGCONT) {
      if (state->hooks.on_continue) state->hooks.on_continue();
    }
    if (!state->stopped) wait_for_signal(state);
  });
}

}  // namespace

std::unique_ptr<JobControl> JobControl::start(const boost::asio::any_io_executor& executor,
                                              JobControlHooks hooks) {
  auto state = std::make_shared<State>(executor, std::move(hooks));
  boost::system::error_code tstp_error;
  boost::system::error_code cont_error;
  if (!ignored_at_start(SIGTSTP)) {
    state->signals.add(SIGTSTP, tstp_error);
    state->tstp_watched = !tstp_error;
  }
  state->signals.add(SIGCONT, cont_error);
  if (state->tstp_watched || !cont_error) wait_for_signal(state);
  return std::unique_ptr<JobControl>(new JobControl(std::move(state)));
}

JobControl::~JobControl() {
  stop();
}

bool JobControl::may_stop() const noexcept {
  return state_ && state_->tstp_watched && !state_->stopped;
}

void JobControl::stop_process(bool whole_group) noexcept {
  if (!may_stop()) return;
  // The default action for the moment of the stop: removing the signal from
  // the set restores it. Then the signal is added back for the next time.
  boost::system::error_code ignored;
  state_->signals.remove(SIGTSTP, ignored);
  if (whole_group) {
    ::kill(0, SIGTSTP);
  } else {
    ::raise(SIGTSTP);
  }
  // A signal sent to the process itself is delivered before kill returns:
  // by now the process has stopped and continued, or the kernel has
  // discarded the signal (orphaned group).
  state_->signals.add(SIGTSTP, ignored);
  state_->tstp_watched = !ignored;
}

void JobControl::stop() noexcept {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  boost::system::error_code ignored;
  state_->signals.clear(ignored);  // default actions again
  state_->signals.cancel(ignored);
}

}  // namespace alert_monitor_tui::app
