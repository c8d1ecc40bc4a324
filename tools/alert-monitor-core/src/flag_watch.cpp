#include "alert_monitor_core/flag_watch.h"

#include <boost/asio/bind_cancellation_slot.hpp>

namespace alert_monitor_core {

namespace asio = boost::asio;

FlagWatch::FlagWatch(const asio::any_io_executor& executor, events::ShutdownReceiver receiver)
    : wakeup(executor), receiver_(std::move(receiver)) {}

void FlagWatch::start(const std::shared_ptr<FlagWatch>& watch,
                      const asio::any_io_executor& executor) {
  auto ended = [watch](std::exception_ptr) {
    watch->watcher_ended_ = true;
    watch->wakeup.notify();
  };
  asio::co_spawn(executor, FlagWatch::watch(watch),
                 asio::bind_cancellation_slot(watch->stop_watching_.slot(), std::move(ended)));
}

void FlagWatch::stop_watching() {
  stop_watching_.emit(asio::cancellation_type::terminal);
}

// One long-lived wait on the flag instead of a race per wait of the run.
// Each co_await is a statement of its own: GCC 12 mishandles some inside
// conditions.
asio::awaitable<void> FlagWatch::watch(std::shared_ptr<FlagWatch> self) {
  for (;;) {
    if (self->receiver_.get_and_mark_seen()) {
      self->stop_ = true;
      if (self->on_stop) self->on_stop();
      self->wakeup.notify();
      co_return;
    }
    const bool changed = co_await self->receiver_.changed();
    if (!changed) {
      self->can_change_ = false;
      self->wakeup.notify();
      co_return;
    }
    ++self->changes_;
    // A change to false: the tasks look again. A change to true is recorded
    // at the loop's head before any of them runs.
    self->wakeup.notify();
  }
}

}  // namespace alert_monitor_core
