/*
 * Runs a FramePacer through scripted moments on a hand-moved clock and checks when it draws a
 * frame and when it holds one. For a case in the table a fresh pacer is built, the clock is set to
 * a step's time, and the matching pacer call is compared with the expected answer. The pacer's
 * state carries over from step to step, so the steps of a case must stay in time order. A second
 * test checks the remaining time reported for a held frame.
 */
#include "alert_monitor_tui/frame_pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace alert_monitor_tui::event_loop;
using namespace std::chrono_literals;

// What the loop tells or asks the pacer at one moment, and the answer: for
// Burst, Poll, Tick and Finish whether a frame is drawn then; for Due what
// due() says.
enum class Call { Burst, MoreEvents, Poll, Tick, Finish, Due };

struct Step {
  // Milliseconds since the start of the case, not since the previous step.
  int at_ms;
  Call call;
  bool answer;  // ignored for MoreEvents
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  // A held frame waits for this much silence as well as for the interval: after events at 5 and 30
  // ms it falls due at 30 + 10 = 40, not at 33. The streaming interval caps that wait, so bursts
  // up to 60 ms still give a frame at 67 rather than 70.
  std::chrono::milliseconds quiet_gap = 10ms;
  std::chrono::milliseconds interval = 33ms;
};

// Interval 33 ms, streaming interval 67 ms; the quiet gap and interval as the
// case says.
const std::vector<Case> CASES = {
    {"a burst on a quiet feed is drawn at once, and again an interval later",
     {{0, Call::Burst, true}, {33, Call::Burst, true}}},
    {"a burst right after a frame waits until an interval has passed",
     {{0, Call::Burst, true},
      {5, Call::Burst, false},
      {32, Call::Due, false},
      {32, Call::Poll, false},
      {33, Call::Due, true},
      {33, Call::Poll, true},
      {34, Call::Poll, false}}},
    {"a steady stream is drawn at the streaming interval",
     {{0, Call::Burst, true},
      {5, Call::Burst, false},
      {25, Call::Burst, false},
      {45, Call::Burst, false},
      {60, Call::Burst, false},
      {66, Call::Poll, false},
      {67, Call::Burst, true}}},
    {"events applied while a frame is held move a pause's deadline",
     {{0, Call::Burst, true},
      {5, Call::Burst, false},
      {30, Call::MoreEvents, false},
      {33, Call::Due, false},
      {39, Call::Poll, false},
      {40, Call::Poll, true}}},
    {"a burst goes on holding a frame until the streaming deadline, then draws it",
     {{0, Call::Burst, true},
      {5, Call::Burst, false},
      {40, Call::Burst, false},
      {70, Call::Burst, true}}},
    {"a tick draws a held frame, and the next burst waits for the interval after it",
     {{0, Call::Burst, true},
      {5, Call::Burst, false},
      {6, Call::Tick, true},
      {7, Call::Burst, false},
      {38, Call::Poll, false},
      {39, Call::Poll, true}}},
    {"a tick without a held frame does not hold back the next burst",
     {{0, Call::Burst, true}, {20, Call::Tick, false}, {33, Call::Burst, true}}},
    {"the end of the loop draws a held frame, and only one",
     {{0, Call::Burst, true},
      {5, Call::Burst, false},
      {6, Call::Finish, true},
      {7, Call::Finish, false}}},
    {"a zero quiet gap holds every frame for the interval",
     {{0, Call::Burst, true},
      {1, Call::Burst, false},
      {32, Call::Poll, false},
      {33, Call::Poll, true}},
     0ms},
    {"a zero interval draws every burst",
     {{0, Call::Burst, true}, {0, Call::Burst, true}, {1, Call::Burst, true}},
     10ms,
     0ms},
};

TEST(FramePacer, DrawsOrHoldsAsTheTableSays) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    // Starting an hour past the epoch keeps a default time point well before the first step
    // instead of equal to it.
    const auto start = FramePacing::Clock::time_point{} + 1h;
    auto now = start;
    // The lambda reads now by reference, so assigning now moves the pacer's clock without
    // sleeping.
    FramePacer pacer(FramePacing{c.interval, [&] { return now; }, 67ms, c.quiet_gap});
    for (const Step& step : c.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at_ms) + " ms");
      now = start + std::chrono::milliseconds(step.at_ms);
      switch (step.call) {
        case Call::Burst:
          EXPECT_EQ(pacer.end_burst(), step.answer);
          break;
        case Call::MoreEvents:
          // Gives no answer to compare; its effect shows in the later Due and Poll steps.
          pacer.applied_while_held();
          break;
        case Call::Poll:
          EXPECT_EQ(pacer.draw_if_due(), step.answer);
          break;
        case Call::Tick:
          EXPECT_EQ(pacer.tick(), step.answer);
          break;
        case Call::Finish:
          EXPECT_EQ(pacer.finish(), step.answer);
          break;
        case Call::Due:
          EXPECT_EQ(pacer.due(), step.answer);
          break;
      }
      // A batch is opened for a burst exactly when no frame is held.
      EXPECT_EQ(pacer.opens_batch(), !pacer.held());
    }
  }
}

TEST(FramePacer, TimeUntilTheDeadlineNeverGoesBelowZero) {
  auto now = FramePacing::Clock::time_point{} + 1h;
  FramePacer pacer(FramePacing{33ms, [&] { return now; }, 67ms, 10ms});
  EXPECT_TRUE(pacer.end_burst());
  EXPECT_FALSE(pacer.end_burst());
  // Both bursts came at the same moment, so the held frame is due at the later of 0 + 33 and 0 +
  // 10.
  EXPECT_EQ(pacer.until_deadline(), 33ms);
  now += 50ms;
  // The deadline is now 17 ms past (33 - 50), and the pacer must report zero, not a negative wait.
  EXPECT_EQ(pacer.until_deadline(), FramePacing::Clock::duration::zero());
}

}  // namespace
