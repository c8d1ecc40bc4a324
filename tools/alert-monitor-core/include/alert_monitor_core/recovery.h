// Recovery: the decisions of an alert source's reconnect loop, without I/O.
//
// Both sources run the same loop: (set up the queue,) connect, consume until
// the stream ends, pause, and again, until the shutdown flag reads true. The
// Recovery object takes what happened (an Event) and answers with what to do
// next (a Step). One driver, shared by both sources, carries the steps out
// and reports back; a source supplies only its steps. Time comes in with
// each call, so tests drive every path with a fake clock.
//
// The queue set-up is redone before the next attempt when a fault may have
// destroyed the queue (its declaration is idempotent: same name, same
// arguments, same binding): the broker cancelled the consumer (queue
// deleted), a call failed with NOT_FOUND, the connection was forced closed
// (broker restart), or the connection was lost without a reply code (the
// node may have restarted). A consume refused with ACCESS_REFUSED (another
// consumer holds the queue) also sets up again: the source then chooses
// another queue. Any other refusal that closes only the channel keeps the
// queue.
//
// Thread safety: a value; one task uses it at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace alert_monitor_core::recovery {

using Clock = std::chrono::steady_clock;

// AMQP reply codes the decisions compare.
inline constexpr int REPLY_CONNECTION_FORCED = 320;
inline constexpr int REPLY_ACCESS_REFUSED = 403;
inline constexpr int REPLY_NOT_FOUND = 404;

enum class Action {
  SetUpQueue,  // declare the queue, its DLQ and binding (Step::recreate says which)
  Connect,     // open the source (for the broker: start consuming)
  Consume,     // read the stream until it ends or shutdown
  Wait,        // pause until Step::wake_at or a change of the flag
  Stop,        // end the run with success (Step::stop_reason)
  Fail,        // end the run with the first set-up's error
};

enum class StopReason {
  None,
  AtLoopHead,      // the flag read true before an attempt
  WhileConsuming,  // the flag turned true while the stream was read
  Quietly,         // during a pause, a set-up or a connection attempt
};

struct Event {
  enum class Kind {
    SetUpDone,
    SetUpFailed,
    Connected,
    ConnectFailed,
    StreamEnded,      // the stream ended without a fault of the broker's
    StreamCancelled,  // the broker cancelled the consumer (basic.cancel)
    StreamFailed,     // channel or connection Closed, or lost
    DelayElapsed,     // the pause's timer fired (maybe early)
    FlagChanged,      // the shutdown flag was set; `flag` holds its value
    StopRequested,    // the flag read true while a call was pending
  };

  Kind kind;
  // The broker's reply code, when the failure carried one.
  std::optional<int> reply_code;
  // The shutdown flag's current value (delay_elapsed, flag_changed).
  bool flag = false;

  static Event set_up_done() { return {Kind::SetUpDone, {}, false}; }
  static Event set_up_failed(std::optional<int> code) { return {Kind::SetUpFailed, code, false}; }
  static Event connected() { return {Kind::Connected, {}, false}; }
  static Event connect_failed(std::optional<int> code) {
    return {Kind::ConnectFailed, code, false};
  }
  static Event stream_ended() { return {Kind::StreamEnded, {}, false}; }
  static Event stream_cancelled() { return {Kind::StreamCancelled, {}, false}; }
  static Event stream_failed(std::optional<int> code) { return {Kind::StreamFailed, code, false}; }
  static Event delay_elapsed(bool flag) { return {Kind::DelayElapsed, {}, flag}; }
  static Event flag_changed(bool flag) { return {Kind::FlagChanged, {}, flag}; }
  static Event stop_requested() { return {Kind::StopRequested, {}, true}; }
};

struct Step {
  Action action = Action::Stop;
  // set_up_queue: true after a fault (a failure is retried after the pause),
  // false for the first set-up (a failure ends the run).
  bool recreate = false;
  // The pause ran out just before this step ("Reconnecting ..." is logged).
  bool after_pause = false;
  // wait: when the pause ends.
  Clock::time_point wake_at{};
  StopReason stop_reason = StopReason::None;
};

struct RecoverySettings {
  std::chrono::milliseconds reconnect_delay{5000};
  // True for the broker source, which owns a queue to set up.
  bool has_queue = true;
  // The pause before the first attempt after a connection that was up is
  // lost: short, since what the source missed meanwhile expires (the broker
  // queue's message TTL) or is never sent again (a WebSocket feed). Later
  // attempts, up to the next connection, wait reconnect_delay. Never longer
  // than reconnect_delay.
  std::chrono::milliseconds first_retry_delay{250};
};

class Recovery {
 public:
  explicit Recovery(RecoverySettings settings) : settings_(settings) {}

  // The first step of a run, given the flag's value at its start.
  Step start(bool flag, Clock::time_point now);
  // The step after `event`. An event that makes no sense in the current
  // state (a stale timer, a late result) changes nothing and repeats the
  // current step.
  Step on(const Event& event, Clock::time_point now);

  // Whether the next attempt sets the queue up first.
  bool queue_set_up_pending() const noexcept { return set_up_pending_; }
  const Step& current() const noexcept { return step_; }

 private:
  // The pause is short when the fault ended a connection that was up.
  Step pause_after_fault(Clock::time_point now, bool destroys_queue, bool was_connected = false);
  Step next_attempt(bool after_pause);
  Step stop(StopReason reason);
  static bool may_destroy_queue(std::optional<int> code) noexcept;

  RecoverySettings settings_;
  Step step_{};
  bool queue_ready_ = false;  // the first set-up succeeded
  bool set_up_pending_ = false;
};

}  // namespace alert_monitor_core::recovery
