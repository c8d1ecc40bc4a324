#include "../src/amqp/ack_pacing.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using zorvane_common::amqp::detail::AckPacing;

// Whatever the window, a gathering wait and a waiting ack hold back at most
// a quarter of the broker's credit; a window too small to have a quarter
// gathers nothing. Without a prefetch count acks never wait.
TEST(AckPacing, HoldsBackAtMostAQuarterOfTheWindow) {
  struct Case {
    std::uint64_t window;
    std::size_t enough;
    bool acks_may_wait;
    std::uint64_t most_unsettled_that_may_wait;
  };
  const Case cases[] = {
      {0, AckPacing::UNBOUNDED_GATHERING, false, 0},  // no prefetch count: window unknown
      {1, 1, true, 0},
      {7, 1, true, 1},
      {8, 2, true, 2},
      {10, 2, true, 2},  // the default
      {100, 25, true, 25},
      {1000, 250, true, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(AckPacing::gather_enough(c.window), c.enough);
    EXPECT_EQ(AckPacing::ack_may_wait(0, c.window), c.acks_may_wait);
    if (!c.acks_may_wait) continue;
    EXPECT_TRUE(AckPacing::ack_may_wait(c.most_unsettled_that_may_wait, c.window));
    EXPECT_FALSE(AckPacing::ack_may_wait(c.most_unsettled_that_may_wait + 1, c.window));
  }
}

}  // namespace
