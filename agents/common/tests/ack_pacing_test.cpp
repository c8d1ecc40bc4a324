#include <gtest/gtest.h>

#include <cstdint>

#include "../src/amqp/ack_pacing.h"

namespace {

using zorvane_common::amqp::detail::AckPacing;

// A small window never gathers nor defers: every unsettled delivery is
// credit the broker is waiting for. A large one gathers a quarter of itself
// and lets acks wait while less than half of it is unsettled.
TEST(AckPacing, OnlyALargeWindowGathersOrDefersAcks) {
  struct Case {
    std::uint64_t window;
    std::size_t enough;
    std::uint64_t most_unsettled_that_may_wait;  // none when 0 and the next check fails
    bool any_may_wait;
  };
  const Case cases[] = {
      {0, AckPacing::UNBOUNDED_GATHERING, 0, false},  // no prefetch count: window unknown
      {1, 1, 0, false},
      {10, 1, 0, false},  // the default
      {63, 1, 0, false},
      {64, 16, 31, true},
      {100, 25, 49, true},
      {1000, 250, 499, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(AckPacing::gather_enough(c.window), c.enough);
    EXPECT_EQ(AckPacing::ack_may_wait(0, c.window), c.any_may_wait);
    if (!c.any_may_wait) continue;
    EXPECT_TRUE(AckPacing::ack_may_wait(c.most_unsettled_that_may_wait, c.window));
    EXPECT_FALSE(AckPacing::ack_may_wait(c.most_unsettled_that_may_wait + 1, c.window));
  }
}

}  // namespace
