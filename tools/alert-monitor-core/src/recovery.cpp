// Recovery: the reconnect loop's decisions.
#include "alert_monitor_core/recovery.h"

#include <algorithm>

namespace alert_monitor_core::recovery {

using Kind = Event::Kind;

// A flag that is already true ends the loop before any attempt. Otherwise the first step is
// SetUpQueue when the settings name a queue, and Connect when they don't.
Step Recovery::start(bool flag, Clock::time_point) {
  if (flag) return stop(StopReason::AtLoopHead);
  set_up_pending_ = settings_.has_queue;
  return next_attempt(false);
}

// The answer depends on the step answered last, kept in step_, as well as on the event. An event
// that does not fit that step changes nothing and gets the same step back.
Step Recovery::on(const Event& event, Clock::time_point now) {
  switch (step_.action) {
    case Action::SetUpQueue:
      switch (event.kind) {
        case Kind::SetUpDone:
          queue_ready_ = true;
          set_up_pending_ = false;
          return next_attempt(false);
        case Kind::SetUpFailed:
          // A set-up that fails before any has succeeded is final. Once the queue has been ready,
          // the same failure only leads to a pause, and set_up_pending_ is still true, so the next
          // attempt sets up again.
          if (!queue_ready_) {
            step_ = Step{.action = Action::Fail};
            return step_;
          }
          return pause_after_fault(now, false);
        case Kind::StopRequested:
          return stop(StopReason::Quietly);
        default:
          return step_;
      }
    case Action::Connect:
      switch (event.kind) {
        case Kind::Connected:
          step_ = Step{.action = Action::Consume};
          return step_;
        case Kind::ConnectFailed:
          return pause_after_fault(now, may_destroy_queue(event.reply_code));
        case Kind::StopRequested:
          return stop(StopReason::Quietly);
        default:
          return step_;
      }
    case Action::Consume:
      switch (event.kind) {
        case Kind::StreamEnded:
          return pause_after_fault(now, false, true);
        case Kind::StreamCancelled:
          // A cancelled stream counts as a lost queue, so with a queue in the settings the next
          // attempt goes through SetUpQueue before Connect.
          return pause_after_fault(now, true, true);
        case Kind::StreamFailed:
          return pause_after_fault(now, may_destroy_queue(event.reply_code), true);
        case Kind::StopRequested:
          return stop(StopReason::WhileConsuming);
        default:
          return step_;
      }
    case Action::Wait:
      switch (event.kind) {
        case Kind::DelayElapsed:
          // A wake-up before the deadline waits on for the rest.
          if (now < step_.wake_at) return step_;
          // Unlike the other stops, this one keeps after_pause, because the pause did run its full
          // length; the driver still reports the end of the pause before it returns.
          if (event.flag) {
            step_ = Step{
                .action = Action::Stop, .after_pause = true, .stop_reason = StopReason::AtLoopHead};
            return step_;
          }
          return next_attempt(true);
        case Kind::FlagChanged:
          // Set back to false: the pause is abandoned, the attempt is made now.
          if (event.flag) return stop(StopReason::Quietly);
          return next_attempt(false);
        case Kind::StopRequested:
          return stop(StopReason::Quietly);
        default:
          return step_;
      }
    // Both are final: whatever event comes later, the answer stays the same.
    case Action::Stop:
    case Action::Fail:
      return step_;
  }
  return step_;
}

// A connection that had been up is retried after the shorter of the two delays: with
// first_retry_delay 1 s and reconnect_delay 5 s, a broken stream waits 1 s and a failed connect 5
// s.
Step Recovery::pause_after_fault(Clock::time_point now, bool destroys_queue, bool was_connected) {
  if (settings_.has_queue && destroys_queue) set_up_pending_ = true;
  const auto delay = was_connected
                         ? std::min(settings_.first_retry_delay, settings_.reconnect_delay)
                         : settings_.reconnect_delay;
  step_ = Step{.action = Action::Wait, .wake_at = now + delay};
  return step_;
}

Step Recovery::next_attempt(bool after_pause) {
  if (set_up_pending_) {
    step_ =
        Step{.action = Action::SetUpQueue, .recreate = queue_ready_, .after_pause = after_pause};
  } else {
    step_ = Step{.action = Action::Connect, .after_pause = after_pause};
  }
  return step_;
}

Step Recovery::stop(StopReason reason) {
  step_ = Step{.action = Action::Stop, .stop_reason = reason};
  return step_;
}

bool Recovery::may_destroy_queue(std::optional<int> code) noexcept {
  // No code: the connection was lost or could not be made, and the node
  // behind it may have restarted without the queue.
  if (!code) return true;
  return *code == REPLY_NOT_FOUND || *code == REPLY_CONNECTION_FORCED ||
         *code == REPLY_ACCESS_REFUSED;
}

}  // namespace alert_monitor_core::recovery
