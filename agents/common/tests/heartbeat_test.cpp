#include "../src/amqp/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
using zorvane_common::amqp::detail::heartbeat_offer;
using zorvane_common::amqp::detail::negotiated_heartbeat;

// Heartbeats run unless the URI turns them off: a broker that proposes none
// gets the default interval, one that proposes less gets its own.
TEST(HeartbeatNegotiation, RunsUnlessTurnedOffExplicitly) {
  const struct {
    std::optional<std::chrono::seconds> requested;
    int proposal;
    int negotiated;
  } cases[] = {
      {std::nullopt, 0, 60},
      {std::nullopt, 60, 60},
      {std::nullopt, 30, 30},
      {std::nullopt, 600, 60},
      {0s, 0, 0},
      {0s, 60, 0},
      {10s, 0, 10},
      {10s, 60, 10},
      {120s, 60, 60},
      {100000s, 0, 65535},
      {-5s, 60, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(negotiated_heartbeat(heartbeat_offer(c.requested), c.proposal), c.negotiated)
        << (c.requested ? c.requested->count() : -1) << " / " << c.proposal;
  }
}

}  // namespace
