/*
 * Feeds JSON text to decode_server_message and checks the result: a variant holding one of four
 * message kinds, or an error whose text tells the fault and usually where it lies. Two fixtures
 * hold a full alert row and a full news context; the tests splice them, whole or with one key
 * changed, added or removed, into an envelope of `type` and `data`. One table pins the variant
 * index of accepted texts, the other the start of the error for rejected ones. The cases share no
 * state, since each text is decoded on its own.
 */
#include "alert_monitor_core/server_message.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json_test_message.h"

namespace {

using namespace alert_monitor_core::ws_consumer;
using alert_monitor_core::formatter::AlertRow;
using zorvane_test::JsonMessage;
using zorvane_types_news::NewsContext;

// Values are raw JSON text, so a string brings its own quotes while 12.5 or [] stands bare. That
// lets a case put in a value of the wrong type, such as 1.0 for the integer volume.
const JsonMessage ROW{
    {"timestamp", R"("2024-03-01T14:30:00Z")"},
    {"symbol", R"("ABCD")"},
    {"alert_type", R"("squeeze")"},
    {"alert_type_code", R"("S")"},
    {"alert_type_display", R"("Squeeze")"},
    {"price", "12.5"},
    {"move_amount", "0.5"},
    {"move_percent", "4.17"},
    {"volume", "1234567"},
    {"volume_display", R"("1.2M")"},
    {"volume_ratio", "3.2"},
    {"tier", R"("B")"},
    {"tier_display", R"("B")"},
    {"details", R"("Apex in 5 bars")"},
    {"recommendation", R"("CAUTION")"},
    {"confidence_score", "0.6"},
    {"reasoning", "[]"},
};

const JsonMessage NEWS{
    {"symbol", R"("ABCD")"},       {"timestamp", R"("2024-03-01T14:30:00Z")"},
    {"has_breaking_news", "true"}, {"articles", "[]"},
    {"lookback_minutes", "60"},    {"keywords", R"(["fda"])"},
};

// With `data` first, the decoder meets the content before it knows which variant to build, so the
// three kinds that carry content appear in both orders.
TEST(ServerMessage, DecodesEveryVariantWithTheTagBeforeOrAfterTheContent) {
  // The extra key, with an object as its value, must be ignored: unknown fields in a row are no
  // error.
  const std::string row = ROW.with("server_only", R"({"x":1})").json();
  const std::string news = NEWS.json();
  const struct {
    std::string text;
    std::size_t variant;
  } cases[] = {
      {R"({"type":"Alert","data":)" + row + "}", 0},
      {R"({"data":)" + row + R"(,"type":"Alert"})", 0},
      {R"({"type":"NewsContext","data":)" + news + "}", 1},
      {R"({"data":)" + news + R"(,"type":"NewsContext"})", 1},
      {R"({"type":"Status","data":{"connected":true}})", 2},
      {R"({"data":{"connected":false,"since":"x"},"type":"Status"})", 2},
      {R"({"type":"Ping"})", 3},
      {R"({"type":"Ping","data":null})", 3},
      {R"( {"id":7,"type":"Ping","extra":[1,2]} )", 3},
  };
  for (const auto& c : cases) {
    const auto message = decode_server_message(c.text);
    // Stops the test before the value is read below. The streamed error() is evaluated only on
    // failure, so it is not called on a success.
    ASSERT_TRUE(message.has_value()) << c.text << ": " << message.error().message;
    EXPECT_EQ(message->index(), c.variant) << c.text;
  }

  // Cases are picked by position: 1 and 3 have the content first, 4 and 5 are the statuses with
  // true and false. Inserting a case further up shifts these indices.
  const auto alert = decode_server_message(cases[1].text);
  EXPECT_EQ(std::get<AlertRow>(*alert).symbol, "ABCD");
  EXPECT_EQ(std::get<AlertRow>(*alert).alert_type_code, U'S');
  EXPECT_EQ(std::get<NewsContext>(*decode_server_message(cases[3].text)).keywords,
            std::vector<std::string>{"fda"});
  EXPECT_TRUE(std::get<StatusMessage>(*decode_server_message(cases[4].text)).connected);
  EXPECT_FALSE(std::get<StatusMessage>(*decode_server_message(cases[5].text)).connected);
}

// Tags match by exact case, a repeated key is an error even when both values agree, and nested
// faults carry a dotted path such as `data.volume`. The row fixture has no `has_breaking_news` and
// still decodes, yet an explicit null for it is refused: absent and null differ.
TEST(ServerMessage, RejectsMalformedMessages) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"type":"Unknown"})",
       "unknown variant `Unknown`, expected one of `Alert`, `NewsContext`, `Status`, `Ping` at "
       "`type`"},
      {R"({"type":"Pong"})", "unknown variant `Pong`"},
      {R"({"type":"alert","data":{}})", "unknown variant `alert`"},
      {R"({"type":null})", "invalid type: null, expected enum ServerMessage at `type`"},
      {R"({"data":{"connected":true}})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"Alert"})", "missing field `data`"},
      {R"({"type":"NewsContext"})", "missing field `data`"},
      {R"({"type":"Status"})", "missing field `data`"},
      {R"({"type":"Status","type":"Status","data":{"connected":true}})", "duplicate field `type`"},
      {R"({"type":"Status","data":{"connected":true},"data":{"connected":false}})",
       "duplicate field `data`"},
      {R"({"type":"Status","data":{}})", "missing field `connected` at `data`"},
      {R"({"type":"Status","data":{"connected":"yes"}})",
       "invalid type: string \"yes\", expected a boolean at `data.connected`"},
      {R"({"type":"Status","data":null})",
       "invalid type: null, expected struct StatusMessage at `data`"},
      {R"({"type":"Ping","data":{}})",
       "invalid type: map, expected unit variant ServerMessage::Ping at `data`"},
      {R"({"type":"Alert","data":)" + ROW.without("symbol").json() + "}",
       "missing field `symbol` at `data`"},
      {R"({"type":"Alert","data":)" + ROW.with("volume", "1.0").json() + "}",
       "invalid type: floating point `1.0`, expected i64 at `data.volume`"},
      {R"({"type":"Alert","data":)" + ROW.with("has_breaking_news", "null").json() + "}",
       "invalid type: null, expected a boolean at `data.has_breaking_news`"},
      {R"({"type":"NewsContext","data":)" + NEWS.without("keywords").json() + "}",
       "missing field `keywords` at `data`"},
      {R"({"type":"NewsContext","data":[]})",
       "invalid type: sequence, expected struct NewsContext at `data`"},
      {R"(["Ping"])", "invalid type: sequence, expected adjacently tagged enum ServerMessage"},
      {R"({"type":"Ping"} {"type":"Ping"})", "invalid JSON: "},
      {R"({"type":"Ping","x":01})", "invalid JSON: "},
      {"", "invalid JSON: "},
  };
  for (const auto& c : cases) {
    const auto message = decode_server_message(c.text);
    ASSERT_FALSE(message.has_value()) << c.text;
    // Comparing only the start lets a case stop at "invalid JSON: " without pinning the detail
    // that follows.
    EXPECT_TRUE(message.error().message.starts_with(c.error))
        << c.text << "\n  got:  " << message.error().message << "\n  want: " << c.error;
  }
}

}  // namespace
