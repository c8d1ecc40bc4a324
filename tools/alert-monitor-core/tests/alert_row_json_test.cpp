/*
 * Tests reading an alert row from JSON text. Messages are derived from MINIMAL_ROW, which holds
 * just the required keys, by setting, adding or removing members given as raw JSON. Each body goes
 * to alert_row_from_json(), and the test checks either the row or the start of the error message.
 * Covered are the conversion of fields, tolerated and rejected variations, and the bound on what a
 * row may cost in memory. The fixture pins the local time zone before the first test, because
 * expected offsets depend on it.
 */
#include "alert_monitor_core/alert_row_json.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/json_test_message.h"

namespace {

using namespace alert_monitor_core::formatter;
using zorvane_test::JsonMessage;

// Only the required keys.
const JsonMessage MINIMAL_ROW{
    {"timestamp", R"("2024-03-01T14:30:00Z")"},
    {"symbol", R"("ABCD")"},
    {"alert_type", R"("hod_break")"},
    {"alert_type_code", R"("H")"},
    {"alert_type_display", R"("HOD Break")"},
    {"price", "12.5"},
    {"move_amount", "0.5"},
    {"move_percent", "4.17"},
    {"volume", "1234567"},
    {"volume_display", R"("1.2M")"},
    {"volume_ratio", "3.2"},
    {"tier", R"("A")"},
    {"tier_display", R"("A")"},
    {"details", R"("Break #3 above $12.00")"},
    {"recommendation", R"("TAKE")"},
    {"confidence_score", "0.82"},
    {"reasoning", R"(["volume confirms"])"},
};

zorvane_types_core::UtcDateTime at(std::int64_t epoch_seconds) {
  return zorvane_types_core::UtcDateTime{std::chrono::seconds{epoch_seconds}};
}

// Rows hold local times: pin the zone for the whole suite (ctest sets the
// same zone; this keeps the test right when it runs alone).
class AlertRowJson : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The last argument makes setenv replace a TZ already present; tzset() then makes the C
    // library take up the new value.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};

TEST_F(AlertRowJson, ReadsEveryFieldWithTimesInTheirZones) {
  // The float_display literal needs the `x` delimiter: its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const JsonMessage full = MINIMAL_ROW.with("bar_timestamp", R"("2024-07-01T12:00:00+02:00")")
                               .with("country", R"("United States")")
                               .with("float_display", R"x("12.0M (21.5%)")x")
                               .with("float_shares", "12000000")
                               .with("short_percent", "21.5")
                               .with("reverse_split_date", R"("2023-11-02T00:00:00+02:00")")
                               .with("market_cap_display", R"("$450M")")
                               .with("company_name", R"("Abcd Corp.")")
                               .with("sector", R"("Technology")")
                               .with("industry", R"("Software")")
                               .with("data_source", R"("polygon")")
                               .with("historical_win_rate", "0.61")
                               .with("sample_size", "4294967295")
                               .with("reversal_signals", R"(["rsi_divergence"])")
                               .with("breaking_news_keywords", R"(["fda"])")
                               .with("has_breaking_news", "true")
                               .with("news_sentiment", "-0.5")
                               .with("latest_news_ts", R"("2024-03-01T14:25:00.500+00:00")")
                               .with("news_headline", R"("Abcd wins")")
                               .with("subscription_type", R"("premium")")
                               .with("break_count", "3")
                               .with("acceleration_ratio", "2.5")
                               .with("break_velocity", "0.75")
                               .with("move_from_close", "13.6");
  const auto row = alert_row_from_json(full.json());
  ASSERT_TRUE(row.has_value()) << row.error().message;
  // 14:30 UTC on 1 March 2024. The message gives its time with Z, so the 3600 expected next can
  // come only from the pinned zone, which is on winter time then.
  EXPECT_EQ(row->timestamp.utc, at(1'709'303'400));
  EXPECT_EQ(row->timestamp.utc_offset_seconds, 3600);  // 15:30 in Berlin
  ASSERT_TRUE(row->bar_timestamp.has_value());
  // 12:00 at +02:00 is 10:00 UTC. Berlin is on summer time in July, hence 7200 here against 3600
  // above: the offset is worked out for each instant, not once per run.
  EXPECT_EQ(row->bar_timestamp->utc, at(1'719'828'000));
  EXPECT_EQ(row->bar_timestamp->utc_offset_seconds, 7200);
  EXPECT_EQ(row->symbol, "ABCD");
  EXPECT_EQ(row->alert_type, AlertType::HodBreak);
  EXPECT_EQ(row->alert_type_code, U'H');
  EXPECT_EQ(row->alert_type_display, "HOD Break");
  EXPECT_EQ(row->volume, 1'234'567);
  EXPECT_EQ(row->volume_display, "1.2M");
  EXPECT_EQ(row->tier, QualityTier::A);
  EXPECT_EQ(row->details, "Break #3 above $12.00");
  EXPECT_EQ(row->float_display, "12.0M (21.5%)");
  // Midnight of 2 November at +02:00 is 22:00 UTC on 1 November, so the stored instant falls on
  // the day before the date written in the message.
  EXPECT_EQ(row->reverse_split_date, at(1'698'876'000));  // held in UTC
  EXPECT_EQ(row->market_cap_display, "$450M");
  EXPECT_EQ(row->recommendation, TradeRecommendation::Take);
  // The largest value 32 unsigned bits can hold; it must come through without wrapping or being
  // refused.
  EXPECT_EQ(row->sample_size, 4'294'967'295u);
  EXPECT_EQ(row->reversal_signals, TextList{"rsi_divergence"});
  EXPECT_EQ(row->breaking_news_keywords, TextList{"fda"});
  EXPECT_TRUE(row->has_breaking_news);
  // -0.5 has an exact binary form, so comparing with == is sound in float.
  EXPECT_EQ(row->news_sentiment, -0.5f);
  EXPECT_EQ(row->latest_news_ts, "2024-03-01T14:25:00.500+00:00");  // kept as text
  EXPECT_EQ(row->break_count, 3u);
  EXPECT_EQ(row->break_velocity, 0.75);
  EXPECT_EQ(row->move_from_close, 13.6);
}

// A null is accepted for an optional field such as country, and unknown keys are skipped even when
// their value is nested. This loop checks acceptance alone; the values are checked after it.
TEST_F(AlertRowJson, AcceptedVariations) {
  const struct {
    const char* name;
    JsonMessage message;
  } cases[] = {
      {"only required keys", MINIMAL_ROW},
      {"country null", MINIMAL_ROW.with("country", "null")},
      {"integer price", MINIMAL_ROW.with("price", "12")},
      {"two-byte code", MINIMAL_ROW.with("alert_type_code", R"("é")")},
      {"four-byte code", MINIMAL_ROW.with("alert_type_code", R"("\ud83d\ude00")")},
      {"unknown keys", MINIMAL_ROW.with("alert_id", "17").with("meta", R"({"a":[1]})")},
      {"empty lists given", MINIMAL_ROW.with("reversal_signals", "[]")},
  };
  for (const auto& c : cases) {
    const auto row = alert_row_from_json(c.message.json());
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a row that was read.
    EXPECT_TRUE(row.has_value()) << c.name << ": " << row.error().message;
  }
  const auto minimal = alert_row_from_json(MINIMAL_ROW.json());
  ASSERT_TRUE(minimal.has_value());
  // Absent keys fall back by kind of field: the flag to false, the lists to empty and the optional
  // fields to no value.
  EXPECT_FALSE(minimal->has_breaking_news);
  EXPECT_TRUE(minimal->reversal_signals.empty());
  EXPECT_TRUE(minimal->breaking_news_keywords.empty());
  EXPECT_FALSE(minimal->country.has_value());
  EXPECT_FALSE(minimal->bar_timestamp.has_value());
  EXPECT_EQ(alert_row_from_json(MINIMAL_ROW.with("price", "12").json())->price, 12.0);
  // A character is counted in code points, not bytes: this one takes two bytes in UTF-8 and is
  // still a single character.
  EXPECT_EQ(
      alert_row_from_json(MINIMAL_ROW.with("alert_type_code", R"("é")").json())->alert_type_code,
      U'\u00E9');
  // The raw string passes the escapes to the JSON reader unchanged, and the reader must join the
  // surrogate pair D83D DE00 into the one code point U+1F600.
  EXPECT_EQ(alert_row_from_json(MINIMAL_ROW.with("alert_type_code", R"("\ud83d\ude00")").json())
                ->alert_type_code,
            U'\U0001F600');
}

// The bodies pin down which complaint wins. A wrong kind of value is an "invalid type", even 1e3,
// which is whole but written as floating point; a right kind out of range, such as -1 for u32, is
// an "invalid value". A list or flag may be left out but not be null, and a key repeated after a
// null is still a duplicate.
TEST_F(AlertRowJson, RejectedVariations) {
  const struct {
    std::string body;
    // Compared as a prefix, so an entry can stop before the list of variants or the JSON parser's
    // own wording.
    const char* error;
  } cases[] = {
      {MINIMAL_ROW.without("recommendation").json(), "missing field `recommendation`"},
      {MINIMAL_ROW.without("timestamp").json(), "missing field `timestamp`"},
      {MINIMAL_ROW.with("has_breaking_news", "null").json(),
       "invalid type: null, expected a boolean at `has_breaking_news`"},
      {MINIMAL_ROW.with("reversal_signals", "null").json(),
       "invalid type: null, expected a sequence at `reversal_signals`"},
      {MINIMAL_ROW.with("breaking_news_keywords", "null").json(),
       "invalid type: null, expected a sequence at `breaking_news_keywords`"},
      {MINIMAL_ROW.with("details", "null").json(),
       "invalid type: null, expected a string at `details`"},
      {MINIMAL_ROW.plus("symbol", R"("EFGH")").json(), "duplicate field `symbol`"},
      {MINIMAL_ROW.with("country", "null").plus("country", R"("US")").json(),
       "duplicate field `country`"},
      {MINIMAL_ROW.with("alert_type_code", R"("HL")").json(),
       "invalid value: string \"HL\", expected a character at `alert_type_code`"},
      {MINIMAL_ROW.with("alert_type_code", R"("")").json(),
       "invalid value: string \"\", expected a character at `alert_type_code`"},
      {MINIMAL_ROW.with("alert_type_code", R"("é!")").json(),
       "invalid value: string \"é!\", expected a character at `alert_type_code`"},
      {MINIMAL_ROW.with("alert_type_code", "72").json(),
       "invalid type: integer `72`, expected a character at `alert_type_code`"},
      {MINIMAL_ROW.with("volume", "1.5").json(),
       "invalid type: floating point `1.5`, expected i64 at `volume`"},
      {MINIMAL_ROW.with("sample_size", "-1").json(),
       "invalid value: integer `-1`, expected u32 at `sample_size`"},
      {MINIMAL_ROW.with("break_count", "1e3").json(),
       "invalid type: floating point `1000.0`, expected u32 at `break_count`"},
      {MINIMAL_ROW.with("tier", R"("a")").json(),
       "unknown variant `a`, expected one of `A`, `B`, `C` at `tier`"},
      {MINIMAL_ROW.with("alert_type", R"("Hod_Break")").json(), "unknown variant `Hod_Break`"},
      {MINIMAL_ROW.with("timestamp", R"("2024-03-01 14:30")").json(),
       "invalid value: string \"2024-03-01 14:30\", expected an RFC 3339 date-time with offset "
       "at `timestamp`"},
      {MINIMAL_ROW.with("latest_news_ts", "5").json(),
       "invalid type: integer `5`, expected a string at `latest_news_ts`"},
      {"[" + MINIMAL_ROW.json() + "]", "invalid type: sequence, expected struct AlertRow"},
      {MINIMAL_ROW.json() + ",", "invalid JSON: "},
      {MINIMAL_ROW.with("x", "tru").json(), "invalid JSON: "},
  };
  for (const auto& c : cases) {
    const auto row = alert_row_from_json(c.body);
    // Asserted rather than expected, since error() below needs a failed result; the first body
    // wrongly accepted ends the test.
    ASSERT_FALSE(row.has_value()) << c.body;
    EXPECT_TRUE(row.error().message.starts_with(c.error))
        << c.body << "\n  got:  " << row.error().message << "\n  want: " << c.error;
  }
}

// Whatever a message carries, the row read from it costs a few kilobytes:
// here every text is 40 KB and every list 2,000 texts of 32 bytes (a body
// just under the 1 MiB message limit).
TEST_F(AlertRowJson, RowCostIsBoundedWhateverTheMessageCarried) {
  const std::string long_text = '"' + std::string(40'000, 'x') + '"';
  const std::string entry = '"' + std::string(32, 'y') + '"';
  std::string many = "[" + entry;
  // Starts at 1 because the first entry is already in place, which makes 2,000 entries with commas
  // only between them.
  for (int i = 1; i < 2'000; ++i) many += "," + entry;
  many += "]";
  JsonMessage message = MINIMAL_ROW;
  for (const char* key :
       {"symbol", "alert_type_display", "volume_display", "tier_display", "details", "country",
        "float_display", "market_cap_display", "company_name", "sector", "industry", "data_source",
        "latest_news_ts", "news_headline", "subscription_type"}) {
    // with() leaves the message it is called on unchanged and returns a new one, so the result has
    // to be assigned back.
    message = message.with(key, long_text);
  }
  for (const char* key : {"reasoning", "reversal_signals", "breaking_news_keywords"}) {
    message = message.with(key, many);
  }
  const std::string body = message.json();
  // Checks the fixture, not the reader. Fifteen texts of 40,002 bytes and three lists of 70,001
  // come to about 810,000 bytes, below the limit of 1,048,576; new keys added above must keep it
  // there.
  ASSERT_LT(body.size(), std::size_t{1} << 20);

  const auto row = alert_row_from_json(body);
  ASSERT_TRUE(row.has_value()) << row.error().message;
  // The struct's own size is added because owned_text_bytes() counts just the texts and list
  // entries held besides it.
  const std::size_t bytes = sizeof(AlertRow) + row->owned_text_bytes();
  // 10,240 bytes, against the roughly 810,000 the message carried.
  EXPECT_LE(bytes, 10u * 1024) << "one held row costs " << bytes << " bytes";
  // Oversized input is cut, not rejected: 16 of the 2,000 reasons are kept, and 256 of the
  // headline's 40,000 bytes. The exact sizes are checked so that a changed limit shows up here
  // even while the total stays within bounds.
  EXPECT_EQ(row->reasoning.size(), 16u);
  EXPECT_EQ(row->news_headline->size(), 256u);
}

}  // namespace
