/*
 * Waits out the machine's pause in a loop that checks the flag first, its change count second and
 * the deadline last, so a shutdown wins over a deadline that has passed at the same moment.
 */
#include "recovery_pause.h"

namespace alert_monitor_core::recovery {

boost::asio::awaitable<Step> pause(Recovery& machine, Step wait, FlagWatch& flag) {
  const auto changes_before = flag.changes();
  const auto wake_at = wait.wake_at;
  for (;;) {
    if (flag.stop() || flag.reads_true()) {
      co_return machine.on(Event::flag_changed(true), Clock::now());
    }
    if (flag.can_change() && flag.changes() != changes_before) {
      co_return machine.on(Event::flag_changed(flag.reads_true()), Clock::now());
    }
    if (Clock::now() >= wake_at) {
      co_return machine.on(Event::delay_elapsed(flag.reads_true()), Clock::now());
    }
    co_await flag.wakeup.wait_until(wake_at);
  }
}

}  // namespace alert_monitor_core::recovery
