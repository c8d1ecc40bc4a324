#include "stream_position.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

namespace alert_monitor_core::consumer {
namespace {

using namespace std::chrono_literals;
using zorvane_common::amqp::FieldValue;
using zorvane_common::amqp::LongString;
using zorvane_common::amqp::Timestamp;
using Clock = StreamPosition::SystemClock;
using Verdict = StreamPosition::Verdict;

const Clock::time_point START = Clock::time_point(1'700'000'000s) + 400ms;

std::string describe(const FieldValue& value) {
  if (const auto* text = std::get_if<LongString>(&value)) return text->value;
  if (const auto* offset = std::get_if<std::int64_t>(&value)) {
    return "offset " + std::to_string(*offset);
  }
  if (const auto* time = std::get_if<Timestamp>(&value)) {
    return "time " + std::to_string(time->seconds);
  }
  return "?";
}

zorvane_types_core::UtcDateTime at(Clock::time_point time) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(time);
}

// From now on: the next record; live at once; after a reconnection with
// nothing taken, from the first connection's time, caught up on as late.
TEST(StreamPosition, WithoutSinceReadsFromTheNextRecordThenResumes) {
  StreamPosition position;
  EXPECT_EQ(describe(position.start_offset(START)), "next");
  EXPECT_FALSE(position.begin_reading(START));
  EXPECT_EQ(position.judge(at(START - 10s)), Verdict::Live) << "no history asked for";

  // Reconnected before any record came: from the start again.
  EXPECT_EQ(describe(position.start_offset(START + 60s)), "time 1700000000");
  EXPECT_TRUE(position.begin_reading(START + 61s));
  EXPECT_EQ(position.judge(at(START - 1s)), Verdict::Skip) << "before the start: never asked for";
  EXPECT_EQ(position.judge(at(START + 30s)), Verdict::Late) << "came while away";
  EXPECT_EQ(position.judge(at(START + 62s)), Verdict::Live) << "the present ends the catch-up";
  EXPECT_FALSE(position.catching_up());
  EXPECT_EQ(position.judge(at(START + 30s)), Verdict::Live) << "no longer judged by time";

  // Records taken: the next connection resumes after the last one.
  EXPECT_TRUE(position.take(41));
  EXPECT_TRUE(position.take(42));
  EXPECT_EQ(describe(position.start_offset(START + 120s)), "offset 43");
}

// --since: from that long ago, history late until the present or until
// the stream goes quiet; alerts from before that point (the broker starts at
// a chunk boundary) are skipped.
TEST(StreamPosition, SinceReadsTheHistoryFirstAndSkipsWhatIsOlder) {
  StreamPosition position(5min);
  EXPECT_EQ(describe(position.start_offset(START)), "time 1699999700");
  EXPECT_TRUE(position.begin_reading(START));
  EXPECT_EQ(position.judge(at(START - 6min)), Verdict::Skip);
  EXPECT_EQ(position.judge(at(START - 4min)), Verdict::Late);
  EXPECT_TRUE(position.caught_up()) << "the stream went quiet";
  EXPECT_FALSE(position.caught_up());
  EXPECT_EQ(position.judge(at(START - 6min)), Verdict::Live) << "past the history";

  // Reconnected after records: resume after the last, catch up on the gap,
  // and skip by offset what was taken before.
  EXPECT_TRUE(position.take(7));
  EXPECT_EQ(describe(position.start_offset(START + 1h)), "offset 8");
  EXPECT_TRUE(position.begin_reading(START + 1h));
  EXPECT_FALSE(position.take(7));
  EXPECT_FALSE(position.take(3));
  EXPECT_TRUE(position.take(8));
  EXPECT_TRUE(position.take(std::nullopt)) << "a record without an offset is new";
  EXPECT_EQ(position.judge(at(START + 30min)), Verdict::Late);
  EXPECT_EQ(position.judge(at(START - 1h)), Verdict::Late)
      << "resumed by offset: nothing skipped by time";
}

}  // namespace
}  // namespace alert_monitor_core::consumer
