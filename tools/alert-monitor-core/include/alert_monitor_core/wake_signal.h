// WakeSignal: wakes the tasks that wait for a change made elsewhere.
//
// A signal carries no data. Whoever changes some shared state (under that
// state's own lock) calls notify() afterwards, from any thread; every task
// waiting on the signal wakes and checks the state again. A task waits
// through a Waiter of its own, which counts the notifications it has seen:
// one made while the task was busy is kept for its next wait, several merge
// into one, and an early or doubled wake-up is harmless, because the task
// re-checks the state after every one. So the waiting side is always
//
//     for (;;) {
//       if (/* the state says go */) break;
//       co_await waiter.wait();
//     }
//
// Wakeup bundles a signal with its single waiter, for state that one task
// waits on (a queue with one reader, a task that waits on several things).
//
// Thread safety: notify() may be called from any thread, also while the
// signal is being waited on; a Waiter (and a Wakeup's waits) is used by one
// task at a time. Waits complete on the waiter's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace alert_monitor_core {

class WakeSignal {
 public:
  using Clock = std::chrono::steady_clock;

  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Wakes every waiter: one waiting now at once, any other at its next wait.
  // Never blocks on a waiter.
  void notify();

  class Waiter;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class WakeSignal::Waiter {
 public:
  // A waiter of `signal` whose waits complete on `executor`. It has seen
  // every notification made before. It may outlive the signal (it then
  // waits for its deadline only).
  Waiter(const WakeSignal& signal, boost::asio::any_io_executor executor);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Completes once the signal has been notified since this waiter's last
  // wake-up (at once when it already has), or at `deadline`. Returns true
  // when notified. A cancelled wait throws operation_aborted and takes no
  // notification.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline);
  boost::asio::awaitable<void> wait();
  // As wait(), but a cancelled wait returns false instead of throwing: for a
  // wait that a loop races against others and abandons many times a second,
  // where an exception each time would cost more than the wait. After false
  // the task's cancellation state stays set: end the task, and await
  // nothing more in it.
  boost::asio::awaitable<bool> wait_unless_cancelled();

  struct Slot;

 private:
  enum class Outcome { Notified, Deadline, Cancelled };
  boost::asio::awaitable<Outcome> wait_for_outcome(Clock::time_point deadline);

  std::shared_ptr<State> signal_;
  std::shared_ptr<Slot> slot_;
};

class Wakeup {
 public:
  using clock = WakeSignal::Clock;

  explicit Wakeup(boost::asio::any_io_executor executor) : waiter_(signal_, std::move(executor)) {}

  // Wakes the current wait, or the next one when nobody waits right now.
  void notify() { signal_.notify(); }
  // As WakeSignal::Waiter's.
  boost::asio::awaitable<bool> wait_until(clock::time_point deadline) {
    return waiter_.wait_until(deadline);
  }
  boost::asio::awaitable<void> wait() { return waiter_.wait(); }
  boost::asio::awaitable<bool> wait_unless_cancelled() { return waiter_.wait_unless_cancelled(); }

 private:
  WakeSignal signal_;
  WakeSignal::Waiter waiter_;
};

}  // namespace alert_monitor_core
