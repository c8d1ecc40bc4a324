/*
 * Feeds record_line message bodies of many kinds and checks the text it returns, first against
 * exact expected lines and then for plain validity. A body that is a valid JSON object is embedded
 * as an object, and the other bodies in the table come out as a quoted string with escapes. Both
 * tests share one fixed receive time and pass their lines through the same helper, which parses
 * the result again with simdjson.
 */
#include "alert_monitor_core/record_line.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <string>

namespace {

using alert_monitor_core::MessageOrigin;
using alert_monitor_core::recording::record_line;
using namespace std::chrono;

// The 123987 microseconds show that the time is cut to milliseconds, not rounded: the expected
// lines say .123Z, where rounding would give .124Z.
const auto RECEIVED = sys_days{year{2026} / December / 17} + hours{16} + minutes{30} + seconds{1} +
                      microseconds{123987};

// Every line must be one valid JSON object on one line, whatever the body.
void expect_one_json_line(const std::string& line) {
  // This has to be a fatal check, because back() on an empty string is undefined.
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first newline found must be the last character, which proves there is exactly one.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  for (const char c : line.substr(0, line.size() - 1)) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would fail
    // this check.
    EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(line).get(root), simdjson::SUCCESS) << line;
  EXPECT_TRUE(root.is_object());
}

TEST(RecordLine, EmbedsObjectsAndQuotesEverythingElse) {
  const struct {
    const char* name;
    MessageOrigin origin;
    std::string body;
    std::string line;
  } cases[] = {
      {"object", MessageOrigin::Amqp, R"({"symbol":"ABC","price":1.50})",
       R"({"received":"2026-12-17T16:30:01.123Z","source":"amqp","message":{"symbol":"ABC","price":1.50}})"},
      // Whitespace between tokens goes (a pretty-printed body stays on one
      // line); inside strings every byte stays, escapes included.
      {"pretty object", MessageOrigin::WebSocket,
       "{\n  \"type\": \"Alert\",\n  \"t\": \"a b\\n\"\n}\n",
       R"({"received":"2026-12-17T16:30:01.123Z","source":"websocket","message":{"type":"Alert","t":"a b\n"}})"},
      {"not json", MessageOrigin::Amqp, "hello \"world\"\\",
       R"({"received":"2026-12-17T16:30:01.123Z","source":"amqp","message":"hello \"world\"\\"})"},
      {"newline and control bytes", MessageOrigin::Amqp, std::string("a\nb\r\t\x01\x1b[2J\x7f", 11),
       R"({"received":"2026-12-17T16:30:01.123Z","source":"amqp","message":"a\nb\r\t\u0001\u001b[2J)"
       "\x7f"
       R"("})"},
      {"invalid utf-8", MessageOrigin::WebSocket, "x\xff\xc3(\xe2\x82",
       "{\"received\":\"2026-12-17T16:30:01.123Z\",\"source\":\"websocket\",\"message\":"
       "\"x\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\"}"},
      // An object with invalid UTF-8 inside a string is not valid JSON.
      {"object with invalid utf-8", MessageOrigin::Amqp, "{\"a\":\"\xff\"}",
       "{\"received\":\"2026-12-17T16:30:01.123Z\",\"source\":\"amqp\",\"message\":"
       "\"{\\\"a\\\":\\\"\xEF\xBF\xBD\\\"}\"}"},
      {"array", MessageOrigin::Amqp, "[1, 2]",
       R"({"received":"2026-12-17T16:30:01.123Z","source":"amqp","message":"[1, 2]"})"},
      {"number", MessageOrigin::Amqp, "42",
       R"({"received":"2026-12-17T16:30:01.123Z","source":"amqp","message":"42"})"},
      {"truncated object", MessageOrigin::Amqp, R"({"a":1)",
       R"({"received":"2026-12-17T16:30:01.123Z","source":"amqp","message":"{\"a\":1"})"},
      {"empty", MessageOrigin::WebSocket, "",
       R"({"received":"2026-12-17T16:30:01.123Z","source":"websocket","message":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = record_line(RECEIVED, c.origin, c.body);
    EXPECT_EQ(line, c.line + "\n");
    expect_one_json_line(line);
  }
}

// Whatever the bytes, the line parses: every single byte value, alone and
// inside an object's string.
TEST(RecordLine, AnyByteGivesOneValidLine) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string alone(1, static_cast<char>(byte));
    expect_one_json_line(record_line(RECEIVED, MessageOrigin::Amqp, alone));
    // For some bytes the body stops being valid JSON, for example a quote, which gives {"k":"""}.
    // The line must still parse then, with the whole body as a string.
    expect_one_json_line(record_line(RECEIVED, MessageOrigin::Amqp, "{\"k\":\"" + alone + "\"}"));
  }
}

}  // namespace
