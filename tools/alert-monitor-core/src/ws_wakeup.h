// Wakeup: the wake-up call of one waiting coroutine.
//
// A coroutine that waits for several things at once (a frame, the shutdown
// flag, a timer) waits on one Wakeup; whoever changes something it waits for
// calls notify(). Nothing is cancelled that may hold data: the waiter re-checks
// every condition after each wake-up, so a notification carries no payload
// and a spurious or merged one is harmless.
//
// Thread safety: confined to one strand; notify() and wait() must run on it.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace alert_monitor_core::ws_consumer {

class Wakeup {
 public:
  using clock = std::chrono::steady_clock;

  explicit Wakeup(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

  // Wakes the current waiter, or the next one when nobody waits right now.
  void notify() {
    pending_ = true;
    timer_.cancel();
  }

  // Completes after notify() (also one made before the call) or at
  // `deadline`. Returns true when woken by notify().
  boost::asio::awaitable<bool> wait_until(clock::time_point deadline) {
    if (!pending_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    const bool notified = pending_;
    pending_ = false;
    co_return notified;
  }

  boost::asio::awaitable<bool> wait() { return wait_until(clock::time_point::max()); }

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace alert_monitor_core::ws_consumer
