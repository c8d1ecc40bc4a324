// Recovery: the reconnect loop's decisions.
#include "alert_monitor_core/recovery.h"

namespace alert_monitor_core::recovery {

using Kind = Event::Kind;

Step Recovery::start(bool flag, Clock::time_point) {
  if (flag) return stop(StopReason::at_loop_head);
  set_up_pending_ = settings_.has_queue;
  return next_attempt(false);
}

Step Recovery::on(const Event& event, Clock::time_point now) {
  switch (step_.action) {
    case Action::set_up_queue:
      switch (event.kind) {
        case Kind::set_up_done:
          queue_ready_ = true;
          set_up_pending_ = false;
          return next_attempt(false);
        case Kind::set_up_failed:
          if (!queue_ready_) {
            step_ = Step{.action = Action::fail};
            return step_;
          }
          return pause_after_fault(now, false);
        case Kind::stop_requested:
          return stop(StopReason::quietly);
        default:
          return step_;
      }
    case Action::connect:
      switch (event.kind) {
        case Kind::connected:
          step_ = Step{.action = Action::consume};
          return step_;
        case Kind::connect_failed:
          return pause_after_fault(now, may_destroy_queue(event.reply_code));
        case Kind::stop_requested:
          return stop(StopReason::quietly);
        default:
          return step_;
      }
    case Action::consume:
      switch (event.kind) {
        case Kind::stream_ended:
          return pause_after_fault(now, false);
        case Kind::stream_cancelled:
          return pause_after_fault(now, true);
        case Kind::stream_failed:
          return pause_after_fault(now, may_destroy_queue(event.reply_code));
        case Kind::stop_requested:
          return stop(StopReason::while_consuming);
        default:
          return step_;
      }
    case Action::wait:
      switch (event.kind) {
        case Kind::delay_elapsed:
          // A wake-up before the deadline waits on for the rest.
          if (now < step_.wake_at) return step_;
          if (event.flag) {
            step_ = Step{.action = Action::stop,
                         .after_pause = true,
                         .stop_reason = StopReason::at_loop_head};
            return step_;
          }
          return next_attempt(true);
        case Kind::flag_changed:
          // Set back to false: the pause is abandoned, the attempt is made now.
          if (event.flag) return stop(StopReason::quietly);
          return next_attempt(false);
        case Kind::stop_requested:
          return stop(StopReason::quietly);
        default:
          return step_;
      }
    case Action::stop:
    case Action::fail:
      return step_;
  }
  return step_;
}

Step Recovery::pause_after_fault(Clock::time_point now, bool destroys_queue) {
  if (settings_.has_queue && destroys_queue) set_up_pending_ = true;
  step_ = Step{.action = Action::wait, .wake_at = now + settings_.reconnect_delay};
  return step_;
}

Step Recovery::next_attempt(bool after_pause) {
  if (set_up_pending_) {
    step_ =
        Step{.action = Action::set_up_queue, .recreate = queue_ready_, .after_pause = after_pause};
  } else {
    step_ = Step{.action = Action::connect, .after_pause = after_pause};
  }
  return step_;
}

Step Recovery::stop(StopReason reason) {
  step_ = Step{.action = Action::stop, .stop_reason = reason};
  return step_;
}

bool Recovery::may_destroy_queue(std::optional<int> code) noexcept {
  // No code: the connection was lost or could not be made, and the node
  // behind it may have restarted without the queue.
  if (!code) return true;
  return *code == kNotFound || *code == kConnectionForced;
}

}  // namespace alert_monitor_core::recovery
