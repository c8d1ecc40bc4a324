// WakeSignal: a notification count guarded by a mutex, and a one-slot channel
// per waiter.
//
// notify() bumps the count and pokes the slot of every live waiter. A waiter
// remembers the count it last saw and only sleeps on its slot while the count
// is unchanged; the slot says nothing but "look again", so a poke that finds
// it full, or one left over from an earlier wait, costs a re-check and loses
// nothing.
#include "alert_monitor_core/wake_signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace alert_monitor_core {

namespace asio = boost::asio;

struct WakeSignal::Waiter::Slot {
  explicit Slot(asio::any_io_executor executor) : channel(std::move(executor), 1) {}

  // A full slot already holds a wake-up; one is enough.
  void poke() { channel.try_send(boost::system::error_code{}); }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  std::uint64_t seen = 0;  // the count at the last wake-up; used by the waiting task only
};

struct WakeSignal::State {
  std::mutex mutex;
  std::uint64_t count = 0;
  // The slots of the live waiters.
  std::vector<std::weak_ptr<Waiter::Slot>> slots;
};

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

WakeSignal::~WakeSignal() = default;

void WakeSignal::notify() {
  // Signals have one waiter or a few: notifying allocates nothing.
  boost::container::small_vector<std::shared_ptr<Waiter::Slot>, 4> live;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
    for (const auto& weak : state_->slots) {
      if (auto slot = weak.lock()) live.push_back(std::move(slot));
    }
  }
  for (const auto& slot : live) slot->poke();
}

WakeSignal::Waiter::Waiter(const WakeSignal& signal, asio::any_io_executor executor)
    : signal_(signal.state_), slot_(std::make_shared<Slot>(std::move(executor))) {
  std::lock_guard lock(signal_->mutex);
  std::erase_if(signal_->slots, [](const auto& weak) { return weak.expired(); });
  signal_->slots.push_back(slot_);
  slot_->seen = signal_->count;
}

WakeSignal::Waiter::~Waiter() = default;

asio::awaitable<WakeSignal::Waiter::Outcome> WakeSignal::Waiter::wait_for_outcome(
    Clock::time_point deadline) {
  // Held by the frame, so that an abandoned wait never outlives its slot.
  const auto signal = signal_;
  const auto slot = slot_;
  std::optional<asio::steady_timer> timer;
  for (;;) {
    {
      std::lock_guard lock(signal->mutex);
      if (signal->count != slot->seen) {
        slot->seen = signal->count;
        co_return Outcome::Notified;
      }
    }
    if (deadline == Clock::time_point::max()) {
      // The error comes back as a value: a cancelled wait throws nothing.
      const auto [error] =
          co_await slot->channel.async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) co_return Outcome::Cancelled;
      continue;
    }
    if (Clock::now() >= deadline) co_return Outcome::Deadline;
    if (!timer) timer.emplace(slot->channel.get_executor(), deadline);
    auto group = asio::experimental::make_parallel_group(
        slot->channel.async_receive(asio::deferred), timer->async_wait(asio::deferred));
    const auto [order, receive_error, timer_error] = co_await std::move(group).async_wait(
        asio::experimental::wait_for_one(), asio::use_awaitable);
    // The first to finish failed only when the wait itself was cancelled.
    if (const auto first_error = order[0] == 0 ? receive_error : timer_error) {
      co_return Outcome::Cancelled;
    }
    // The timer ran out first: one last look at the count.
    if (order[0] == 1) deadline = Clock::now();
  }
}

asio::awaitable<bool> WakeSignal::Waiter::wait_until(Clock::time_point deadline) {
  const Outcome outcome = co_await wait_for_outcome(deadline);
  if (outcome == Outcome::Cancelled) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return outcome == Outcome::Notified;
}

asio::awaitable<void> WakeSignal::Waiter::wait() {
  co_await wait_until(Clock::time_point::max());
}

asio::awaitable<bool> WakeSignal::Waiter::wait_unless_cancelled() {
  const Outcome outcome = co_await wait_for_outcome(Clock::time_point::max());
  co_return outcome == Outcome::Notified;
}

}  // namespace alert_monitor_core
