// AckPacing: how a consumer with a prefetch window trades wake-ups against
// the broker's credit.
//
// Two savings are possible on a steady stream: letting deliveries gather
// before the consumer wakes for them (one wake-up per few deliveries), and
// letting an ack ride on the I/O thread's next wake-up instead of causing
// one. Both keep deliveries unsettled a little longer, and every unsettled
// delivery is credit the broker cannot use: at a prefetch of 10 a gathered
// half-window leaves the broker idle half the time during a flood. So both
// are bounded by the credit they hold back: a gathering wait ends once a
// quarter of the window is queued, and an ack waits only while at most a
// quarter of the window is unsettled. The broker then always keeps three
// quarters of its credit, and a flood, which fills a quarter at once, is
// taken and acknowledged as it comes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvane_common::amqp::detail {

struct AckPacing {
  // Without a prefetch count nothing bounds the broker's sending; a wait
  // still ends once this many are queued.
  static constexpr std::size_t UNBOUNDED_GATHERING = 64;

  // How many queued deliveries end a gathering wait on a channel whose
  // prefetch count is `window` (0: none); 1 gathers nothing.
  static constexpr std::size_t gather_enough(std::uint64_t window) noexcept {
    if (window == 0) return UNBOUNDED_GATHERING;
    return static_cast<std::size_t>(window < 8 ? 1 : window / 4);
  }

  // True when an ack may wait for the I/O thread's next wake-up, with
  // `unsettled` deliveries handed out and not yet settled on a channel whose
  // prefetch count is `window`. Without a prefetch count the broker's window
  // is unknown and every ack goes at once.
  static constexpr bool ack_may_wait(std::uint64_t unsettled, std::uint64_t window) noexcept {
    return window != 0 && 4 * unsettled <= window;
  }
};

}  // namespace zorvane_common::amqp::detail
