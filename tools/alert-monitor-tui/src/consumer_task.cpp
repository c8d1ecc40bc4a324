/*
 * Starts a coroutine and lets join() wait for its end, through a State shared by the handle and
 * the completion handler.
 */
#include "alert_monitor_tui/consumer_task.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "alert_monitor_core/wake_signal.h"

namespace alert_monitor_tui::app {

namespace asio = boost::asio;

struct ConsumerTask::State {
  explicit State(const asio::any_io_executor& executor) : ended_signal(executor) {}

  std::atomic<bool> ended = false;
  // Wakes join(); the flag above is the truth, the signal only says "look".
  alert_monitor_core::Wakeup ended_signal;
};

ConsumerTask ConsumerTask::spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
  ConsumerTask handle;
  handle.state_ = std::make_shared<State>(executor);
  // The handler's own reference keeps State alive if the handle goes first. The exception is
  // dropped: a failed task counts as ended.
  asio::co_spawn(executor, std::move(task), [state = handle.state_](std::exception_ptr) {
    // Set before notify(), so that a woken join() finds it true.
    state->ended = true;
    state->ended_signal.notify();
  });
  return handle;
}

asio::awaitable<void> ConsumerTask::join() {
  // The copy keeps State alive across the suspension.
  const auto state = state_;
  if (!state) co_return;
  while (!state->ended) co_await state->ended_signal.wait();
}

}  // namespace alert_monitor_tui::app
