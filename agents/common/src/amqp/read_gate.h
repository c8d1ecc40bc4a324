// ReadGate: how often the I/O thread reads a socket that brings a steady
// stream of deliveries.
//
// Read on every readiness, a stream of 2,000 deliveries a second wakes the
// I/O thread 2,000 times, and each wake-up hands a delivery or two to the
// consumer's thread, which wakes as well. On a machine where a wake-up costs
// more than decoding an alert, that is most of the consumer's CPU. While
// deliveries keep coming, the socket is therefore read at most once per
// PERIOD: everything that came meanwhile is read in one go and handed over
// as one batch. A delivery after a quiet spell is read at once, so only a
// delivery that follows another within PERIOD waits, and at most PERIOD.
//
// Holding the socket back also holds back the acks that the read deliveries
// would bring, and the broker's credit with them: in a flood the broker
// would send a prefetch window per PERIOD and then wait. A held read that
// finds most of a window (`flood` deliveries), or that leaves a window with
// no credit (every delivery of it unsettled), has met such a flood: the
// broker had more to send than the hold let it. The gate then stays open
// for FLOOD_PAUSE before it tries holding again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zorvane_common::amqp::detail {

class ReadGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration PERIOD = std::chrono::milliseconds(2);
  static constexpr Clock::duration FLOOD_PAUSE = std::chrono::milliseconds(100);
  // Without a prefetch count the broker is not held back by credit; a held
  // read that finds this many is still taken as a flood, so that one read
  // never has to take more than a few socket buffers.
  static constexpr std::size_t UNBOUNDED_FLOOD = 64;

  // The deliveries a held read must find to count as a flood, on consumers
  // whose smallest prefetch count is `window` (0: none); 0 when the window
  // is too small to hold anything back (every read is then taken at once).
  static constexpr std::size_t flood_deliveries(std::uint64_t window) noexcept {
    if (window == 0) return UNBOUNDED_FLOOD;
    return window < 4 ? 0 : static_cast<std::size_t>(window * 3 / 4);
  }

  // How long from `now` the socket must be left unread; zero when it may be
  // read on readiness.
  Clock::duration hold(Clock::time_point now) const noexcept {
    // Before any read, last_delivery_read_ is the clock's epoch: long past.
    if (now < open_until_) return Clock::duration::zero();
    const Clock::time_point due = last_delivery_read_ + PERIOD;
    return due > now ? due - now : Clock::duration::zero();
  }

  // A read of the socket that started at `at` completed `deliveries`;
  // `held` says whether it was held back by hold(), `flood` is
  // flood_deliveries() of the consumers read, `window_full` whether a
  // consumer's prefetch window was left with no credit.
  void read(Clock::time_point at, std::size_t deliveries, bool held, std::size_t flood,
            bool window_full) noexcept {
    if (deliveries == 0) return;
    last_delivery_read_ = at;
    if (flood == 0 || (held && (deliveries >= flood || window_full))) {
      open_until_ = at + FLOOD_PAUSE;
    }
  }

 private:
  Clock::time_point last_delivery_read_{};
  Clock::time_point open_until_{};
};

}  // namespace zorvane_common::amqp::detail
