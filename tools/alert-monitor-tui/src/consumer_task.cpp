#include "alert_monitor_tui/consumer_task.h"

#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace alert_monitor_tui::app {

namespace asio = boost::asio;

struct ConsumerTask::State {
  explicit State(const asio::any_io_executor& executor) : ended_signal(executor, 1) {}

  std::mutex mutex;
  bool ended = false;  // guarded by `mutex`
  // Wakes join(); the flag above is the truth, the signal only says "look".
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended_signal;
};

ConsumerTask ConsumerTask::spawn(asio::any_io_executor strand, asio::awaitable<void> task) {
  ConsumerTask handle;
  handle.state_ = std::make_shared<State>(strand);
  asio::co_spawn(strand, std::move(task), [state = handle.state_](std::exception_ptr) {
    {
      std::lock_guard lock(state->mutex);
      state->ended = true;
    }
    state->ended_signal.try_send(boost::system::error_code{});
  });
  return handle;
}

asio::awaitable<void> ConsumerTask::join() {
  const auto state = state_;
  if (!state) co_return;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->ended) co_return;
    }
    co_await state->ended_signal.async_receive(asio::use_awaitable);
  }
}

}  // namespace alert_monitor_tui::app
