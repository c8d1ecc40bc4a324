// The reconnect loop both alert sources run: the recovery machine's steps,
// carried out one at a time until it answers Stop or Fail.
//
// The machine decides; the driver asks the source to carry out each step,
// hands the machine how the step ended, and owns the one wait of the loop,
// the pause between attempts raced against the shutdown flag. A source
// therefore holds no loop of its own, only its steps (SourceSteps).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "alert_monitor_core/flag_watch.h"
#include "alert_monitor_core/recovery.h"

namespace alert_monitor_core::recovery {

// What a source does at each step. Every step answers with how it ended, as
// the event the machine takes next; a step that sees the flag read true
// answers Event::stop_requested().
class SourceSteps {
 public:
  // Declares the queue, its DLQ and its binding (`recreate` as in
  // Step::recreate). SetUpDone or SetUpFailed.
  virtual boost::asio::awaitable<Event> set_up_queue(bool recreate) = 0;
  // Opens the source and keeps it for consume(). Connected or ConnectFailed.
  virtual boost::asio::awaitable<Event> connect() = 0;
  // Reads what connect() opened until it ends, then releases it.
  // StreamEnded, StreamCancelled or StreamFailed.
  virtual boost::asio::awaitable<Event> consume() = 0;
  // A fault made the machine pause until `wake_at`: the place to tell the
  // screen why and until when.
  virtual void paused(Clock::time_point wake_at) = 0;
  // The pause ran out; the next step is the next attempt (or the stop, when
  // the flag turned true meanwhile).
  virtual void reconnecting() = 0;

 protected:
  ~SourceSteps() = default;
};

// Runs `machine` from its first step (the flag read `flag_at_start` at the
// start) until it answers Stop or Fail, and answers with that step. Pauses
// wait on `flag`'s wakeup until the step's wake_at or a change of the flag;
// a wake-up that is neither (one left over from an attempt) waits on.
boost::asio::awaitable<Step> drive(Recovery& machine, bool flag_at_start, FlagWatch& flag,
                                   SourceSteps& steps);

}  // namespace alert_monitor_core::recovery
