/*
 * Runs the reconnect loop as a coroutine that feeds the machine one event for each step it carries
 * out. Source steps go through machine.on at the foot of the loop, while a Wait goes through
 * pause, which calls machine.on itself. The machine must therefore get no second event for the
 * same wait.
 */
#include "recovery_driver.h"

namespace alert_monitor_core::recovery {
namespace {

// Carries out `wait`, the Wait step the machine answered last, and answers
// with the machine's answer to what ended it (another Wait, for a timer
// that fired early).
boost::asio::awaitable<Step> pause(Recovery& machine, Step wait, FlagWatch& flag) {
  const auto changes_before = flag.changes();
  const auto wake_at = wait.wake_at;
  for (;;) {
    if (flag.stop() || flag.reads_true()) {
      co_return machine.on(Event::flag_changed(true), Clock::now());
    }
    // Reached only when the flag did not read true just above, so a differing count means it
    // changed and went back: the attempt is made now.
    if (flag.can_change() && flag.changes() != changes_before) {
      co_return machine.on(Event::flag_changed(flag.reads_true()), Clock::now());
    }
    if (Clock::now() >= wake_at) {
      co_return machine.on(Event::delay_elapsed(flag.reads_true()), Clock::now());
    }
    co_await flag.wakeup.wait_until(wake_at);
  }
}

}  // namespace

boost::asio::awaitable<Step> drive(Recovery& machine, bool flag_at_start, FlagWatch& flag,
                                   SourceSteps& steps) {
  Step step = machine.start(flag_at_start, Clock::now());
  for (;;) {
    if (step.after_pause) steps.reconnecting();
    // Each case that goes on to machine.on replaces this value.
    Event ended = Event::stop_requested();
    switch (step.action) {
      case Action::Stop:
      case Action::Fail:
        co_return step;
      case Action::Wait:
        step = co_await pause(machine, step, flag);
        continue;
      case Action::SetUpQueue:
        ended = co_await steps.set_up_queue(step.recreate);
        break;
      case Action::Connect:
        ended = co_await steps.connect();
        break;
      case Action::Consume:
        ended = co_await steps.consume();
        break;
    }
    step = machine.on(ended, Clock::now());
    // Only a fresh fault is reported; a Wait answered again after an early timer stays inside the
    // branch above.
    if (step.action == Action::Wait) steps.paused(step.wake_at);
  }
}

}  // namespace alert_monitor_core::recovery
