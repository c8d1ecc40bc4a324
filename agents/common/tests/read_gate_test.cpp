#include "../src/amqp/read_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace {

using zorvane_common::amqp::detail::ReadGate;
using namespace std::chrono_literals;

// A read at `at` (milliseconds from the start) that completed `deliveries`,
// was `held` back and left the prefetch window with no credit or not, then the hold asked for
// `then` milliseconds from the start.
struct Step {
  int at;
  std::size_t deliveries;
  bool held;
  bool window_full;
  int then;
  std::chrono::microseconds expected_hold;
};

// Conversations with the gate, at a prefetch count of 10 (a flood is a held
// read that finds 7 deliveries).
TEST(ReadGate, HoldsTheSocketBackOnlyWhileDeliveriesKeepComing) {
  const std::size_t flood = ReadGate::flood_deliveries(10);
  ASSERT_EQ(flood, 7u);
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a delivery after a quiet spell is read at once, one within the period waits",
       {{100, 1, false, false, 100, 2000us},
        {101, 0, false, false, 101, 1000us},
        {102, 0, false, false, 102, 0us}}},
      {"a read that brought nothing (a heartbeat) changes nothing", {{0, 0, false, false, 0, 0us}}},
      {"a steady stream is read once per period",
       {{0, 1, false, false, 0, 2000us},
        {2, 4, true, false, 2, 2000us},
        {4, 3, true, false, 5, 1000us}}},
      {"a held read that finds most of a window opens the gate for a pause",
       {{0, 1, false, false, 0, 2000us},
        {2, 7, true, false, 2, 0us},
        {101, 0, false, false, 101, 0us},
        {110, 7, false, false, 110, 2000us}}},
      {"a held read that leaves the window without credit opens the gate",
       {{0, 1, false, false, 0, 2000us},
        {2, 3, true, true, 2, 0us},
        {110, 3, false, true, 110, 2000us}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadGate gate;
    const auto start = ReadGate::Clock::time_point{} + 1h;
    for (const Step& step : c.steps) {
      const auto at = start + std::chrono::milliseconds(step.at);
      gate.read(at, step.deliveries, step.held, flood, step.window_full);
      EXPECT_EQ(gate.hold(start + std::chrono::milliseconds(step.then)), step.expected_hold)
          << "after the read at " << step.at << " ms";
    }
  }
}

// A window too small to hold anything back never holds the socket; without
// a prefetch count a flood is a few socket buffers' worth.
TEST(ReadGate, SmallWindowsAreNeverHeldBack) {
  EXPECT_EQ(ReadGate::flood_deliveries(0), ReadGate::UNBOUNDED_FLOOD);
  EXPECT_EQ(ReadGate::flood_deliveries(3), 0u);
  EXPECT_EQ(ReadGate::flood_deliveries(4), 3u);
  EXPECT_EQ(ReadGate::flood_deliveries(100), 75u);
  ReadGate gate;
  const auto now = ReadGate::Clock::now();
  gate.read(now, 1, false, ReadGate::flood_deliveries(1), false);
  EXPECT_EQ(gate.hold(now), 0ms);
}

}  // namespace
