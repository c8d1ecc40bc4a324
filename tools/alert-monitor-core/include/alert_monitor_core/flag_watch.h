// FlagWatch: the shutdown flag as the tasks of one run see it, kept current
// by one watcher task; and unless_stopped, a call raced against the flag.
//
// A run's tasks do not each race a wait of their own against the flag. One
// watcher waits on the flag for the whole run and records what it sees: the
// flag read true (stop), how many changes it saw, whether a change can still
// come. When the flag first reads true it calls `on_stop` once; after every
// change, and when it ends, it notifies `wakeup`. A task that waits for the
// flag and for its own work therefore waits on `wakeup` alone, rechecking
// both after each wake-up (the loop wake_signal.h shows), and whatever
// finishes work for it notifies the same `wakeup`.
//
// Thread safety: the watcher and the tasks that read a FlagWatch run on one
// executor (a strand, or a context that one thread runs); `wakeup.notify()`
// may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "alert_monitor_core/shutdown_flag.h"
#include "alert_monitor_core/wake_signal.h"

namespace alert_monitor_core {

class FlagWatch {
 public:
  // A watch of `receiver` (a receiver of its own, taken before the caller
  // first reads the flag, so that no later change goes unseen) whose wake-ups
  // complete on `executor`. Nothing watches until start().
  FlagWatch(const boost::asio::any_io_executor& executor, events::ShutdownReceiver receiver);
  FlagWatch(const FlagWatch&) = delete;
  FlagWatch& operator=(const FlagWatch&) = delete;

  // Starts the watcher on `executor`; it holds `watch` until it ends. It ends
  // once the flag reads true (at once if it already does), once no sender is
  // left, or at stop_watching().
  static void start(const std::shared_ptr<FlagWatch>& watch,
                    const boost::asio::any_io_executor& executor);

  // Notified by the watcher after each change of the flag and when it ends.
  Wakeup wakeup;
  // Called once, by the watcher, when the flag first reads true, before
  // `wakeup` is notified: ends a wait that does not go through `wakeup` (an
  // opening connection, a read of the delivery stream). May be set and reset
  // while the watcher runs.
  std::function<void()> on_stop;

  // The flag has read true.
  bool stop() const noexcept { return stop_; }
  // False once every sender of the flag is gone: no change can come then.
  bool can_change() const noexcept { return can_change_; }
  // Changes of the flag seen so far.
  std::uint64_t changes() const noexcept { return changes_; }
  // The flag's value read now, which may be true before the watcher has seen
  // it: for a task that must not act on anything after the flag turned true.
  bool reads_true() const { return receiver_.get(); }

  // Ends the watcher if it still runs; watcher_ended() turns true (and
  // `wakeup` is notified) once it has.
  void stop_watching();
  bool watcher_ended() const noexcept { return watcher_ended_; }

 private:
  static boost::asio::awaitable<void> watch(std::shared_ptr<FlagWatch> self);

  events::ShutdownReceiver receiver_;
  bool stop_ = false;
  bool can_change_ = true;
  std::uint64_t changes_ = 0;
  boost::asio::cancellation_signal stop_watching_;
  bool watcher_ended_ = false;
};

// Runs the call that `make_call()` starts (an awaitable of R) as a task of
// its own and waits for its result, or until `watch` says the flag read true
// (nullopt). An abandoned call finishes in the background and its result is
// dropped; `make_call` must therefore own everything the call uses. A call
// that throws gives `if_thrown()` when one is given; without one the caller
// waits on for the flag.
template <class R, class MakeCall>
boost::asio::awaitable<std::optional<R>> unless_stopped(std::shared_ptr<FlagWatch> watch,
                                                        MakeCall make_call,
                                                        std::function<R()> if_thrown = {}) {
  auto result = std::make_shared<std::optional<R>>();
  auto task = [result, watch, make_call = std::move(make_call)]() -> boost::asio::awaitable<void> {
    *result = co_await make_call();
    watch->wakeup.notify();
  };
  auto ended = [result, watch, if_thrown = std::move(if_thrown)](std::exception_ptr failure) {
    if (!failure || !if_thrown) return;
    if (!result->has_value()) *result = if_thrown();
    watch->wakeup.notify();
  };
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, std::move(task), std::move(ended));
  while (!result->has_value()) {
    if (watch->stop()) co_return std::nullopt;
    co_await watch->wakeup.wait();
  }
  co_return std::move(*result);
}

}  // namespace alert_monitor_core
