// ConsumerTask: the join handle of the spawned alert-source task.
//
// The task runs on the executor it is given (a strand, or a context that one
// thread runs); how it ends (normally or by an
// exception) is not reported, only that it has ended. Dropping the handle,
// or detach(), leaves the task running.
//
// Thread safety: one owner; the task may end on any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace alert_monitor_tui::app {

class ConsumerTask {
 public:
  ConsumerTask() = default;

  // Starts `task` on `executor`.
  static ConsumerTask spawn(boost::asio::any_io_executor executor,
                            boost::asio::awaitable<void> task);

  // Completes once the task has ended; at once when it already has, or when
  // this handle holds no task.
  boost::asio::awaitable<void> join();

  // Releases the handle without touching the task.
  void detach() noexcept { state_.reset(); }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace alert_monitor_tui::app
