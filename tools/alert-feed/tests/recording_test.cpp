/*
 * Tests the recording format from both ends and the timing of a replay. A line written by the
 * monitor's record_line is read back by parse_record_line, and hand-written bad lines must fail
 * with a fitting error text. ReplayClock is then fed messages in sequence; it carries state from
 * one due() call to the next, so the order of those calls matters.
 */
#include "recording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "alert_monitor_core/record_line.h"

namespace {

using alert_feed::parse_record_line;
using alert_feed::RecordedMessage;
using alert_feed::ReplayClock;
using alert_monitor_core::MessageOrigin;
using namespace std::chrono;

// What the monitor records is what a replay sends: an object as its compact
// JSON text, any other body as the text it was.
TEST(Recording, ReplaysWhatWasRecorded) {
  // The quarter second is there for the last check in the loop: a format that kept whole seconds
  // would read back as 16:00:00 and fail.
  const auto received = sys_days{year{2026} / December / 17} + hours{16} + milliseconds{250};
  const struct {
    MessageOrigin origin;
    std::string body;
    std::string replayed;
  } cases[] = {
      {MessageOrigin::Amqp, R"({"symbol":"ABC","n":[1,2.50,"x\ny"]})",
       R"({"symbol":"ABC","n":[1,2.50,"x\ny"]})"},
      {MessageOrigin::WebSocket, "{ \"type\" : \"Ping\" }\n", R"({"type":"Ping"})"},
      {MessageOrigin::Amqp, "not json\n\x01", "not json\n\x01"},
      {MessageOrigin::WebSocket, "[1]", "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string line = alert_monitor_core::recording::record_line(received, c.origin, c.body);
    std::string error;
    const auto message = parse_record_line(line, error);
    ASSERT_TRUE(message) << error;
    EXPECT_EQ(message->body, c.replayed);
    EXPECT_EQ(message->origin, c.origin);
    EXPECT_EQ(message->received, received);
  }
}

TEST(Recording, RefusesLinesThatAreNoRecord) {
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {R"({"received":"2026-12-17T16:30:01.123Z","source":"amqp","message":{})",
       "improper structure"},
      {R"({"source":"amqp","message":{}})", "no \"received\" text"},
      {R"({"received":"yesterday","source":"amqp","message":{}})",
       "\"received\" is not an RFC 3339 date-time"},
      {R"({"received":"2026-12-17T16:30:01.123Z","source":"kafka","message":{}})",
       "\"source\" is neither amqp nor websocket"},
      {R"({"received":"2026-12-17T16:30:01.123Z","source":"amqp"})", "no \"message\""},
      {R"({"received":"2026-12-17T16:30:01.123Z","source":"amqp","message":7})",
       "\"message\" is neither an object nor a string"},
      {R"([1,2])", "no \"received\" text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string error;
    EXPECT_FALSE(parse_record_line(c.line, error));
    // A substring search, so the error may say more than the listed part, such as the parser's own
    // wording around it.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(Recording, ReplayKeepsTheRecordedGapsOrTheRate) {
  const auto t0 = sys_days{year{2026} / December / 17} + hours{16};
  const auto at = [&](milliseconds offset) {
    RecordedMessage message;
    message.received = t0 + offset;
    return message;
  };
  // Without a rate the recorded times decide: 500 ms is the start, so 700 ms is due at 700 - 500 =
  // 200 ms.
  ReplayClock recorded(std::nullopt);
  EXPECT_EQ(recorded.due(at(500ms)), 0ms);
  EXPECT_EQ(recorded.due(at(700ms)), 200ms);
  EXPECT_EQ(recorded.due(at(600ms)), 200ms);  // a clock that stepped back: no gap
  // The step back must not become the new base for gaps: 1500 - 500 gives 1000 ms, whereas
  // counting from 600 would give 200 + 900 = 1100 ms.
  EXPECT_EQ(recorded.due(at(1500ms)), 1000ms);

  // A rate of 4 per second spaces messages 1000 / 4 = 250 ms apart, whatever times they were
  // recorded at.
  ReplayClock paced(4.0);
  EXPECT_EQ(paced.due(at(0ms)), 0ms);
  EXPECT_EQ(paced.due(at(9000ms)), 250ms);
  EXPECT_EQ(paced.due(at(1ms)), 500ms);

  // A rate of 0 means no pacing, which differs from nullopt: the 9 s gap is ignored and both
  // messages are due at once.
  ReplayClock unlimited(0.0);
  EXPECT_EQ(unlimited.due(at(0ms)), 0ms);
  EXPECT_EQ(unlimited.due(at(9000ms)), 0ms);
}

}  // namespace
