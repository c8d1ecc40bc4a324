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
  bool stopped = false;  // stop() was called
};

namespace {

using State = JobControl::State;

void wait_for_signal(const std::shared_ptr<State>& state) {
  state->signals.async_wait([state](const boost::system::error_code& error, int signal) {
    if (error || state->stopped) return;  // stop(), or the runtime shutting down
    if (signal == SIGTSTP) {
      if (state->hooks.before_stop) state->hooks.before_stop();
      // Stops here until SIGCONT; our SIGCONT wait then redraws.
      ::kill(::getpid(), SIGSTOP);
    } else if (signal == SIGCONT) {
      if (state->hooks.after_continue) state->hooks.after_continue();
    }
    wait_for_signal(state);
  });
}

}  // namespace

std::unique_ptr<JobControl> JobControl::start(const boost::asio::any_io_executor& executor,
                                              JobControlHooks hooks) {
  auto state = std::make_shared<State>(executor, std::move(hooks));
  boost::system::error_code tstp_error;
  boost::system::error_code cont_error;
  state->signals.add(SIGTSTP, tstp_error);
  state->signals.add(SIGCONT, cont_error);
  if (!tstp_error || !cont_error) wait_for_signal(state);
  return std::unique_ptr<JobControl>(new JobControl(std::move(state)));
}

JobControl::~JobControl() {
  stop();
}

void JobControl::stop() noexcept {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  boost::system::error_code ignored;
  state_->signals.clear(ignored);  // default actions again
  state_->signals.cancel(ignored);
}

void request_suspend() noexcept {
  ::raise(SIGTSTP);
}

}  // namespace alert_monitor_tui::app
