// The feed's messages read back through the monitor's own readers: the row
// writer round-trips through the AlertRow reader, every message through the
// ServerMessage decoder.
#include "server_messages.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "alert_feed/sample_alerts.h"
#include "alert_monitor_core/alert_row_json.h"
#include "alert_monitor_core/row_builder.h"
#include "alert_monitor_core/server_message.h"
#include "alert_row_writer.h"
#include "live_alert_source.h"

namespace alert_feed {
namespace {

using alert_monitor_core::formatter::alert_row_from_json;
using alert_monitor_core::formatter::AlertRow;
using alert_monitor_core::ws_consumer::decode_server_message;
using zorvane_types_core::UtcDateTime;

// Both parts are added as signed durations, so a negative second count lies before 1970 and the
// nanoseconds still move it forward: utc(-1, 1) is 1 ns after 23:59:59 on 31 December 1969.
UtcDateTime utc(std::int64_t epoch_seconds, std::int64_t nanos = 0) {
  return UtcDateTime{std::chrono::seconds{epoch_seconds} + std::chrono::nanoseconds{nanos}};
}

// Fixture for the tests that build or read rows, whose timestamps are held in local time. It fixes
// the zone once, before the first test of the suite, so results don't depend on the machine.
// Berlin is at +01:00 in winter and +02:00 in summer, so a lost or wrong offset shows up, which it
// would not in UTC.
class ServerMessages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library take up the new TZ value now; changing the environment alone need not
    // affect local-time conversions.
    tzset();
  }
};

// The writer is exact when writing what it read gives the same text again:
// shortest round-trip numbers, nanosecond times and escaped texts leave no
// room for a value to change on the way.
TEST_F(ServerMessages, RowsOfEveryGeneratedAlertRoundTrip) {
  const SampleAlerts samples(3);
  for (std::uint64_t i = 0; i < 600; ++i) {
    const auto alert =
        zorvane_types_alerts::EvaluatedAlert::from_json_bytes(samples.evaluated_alert_json(i));
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(alert.has_value()) << i;
    const AlertRow row = alert_monitor_core::formatter::from_evaluated(*alert);
    const std::string json = alert_row_to_json(row);
    const auto read = alert_row_from_json(json);
    ASSERT_TRUE(read.has_value()) << i << ": " << read.error().message << "\n" << json;
    // Comparing the second text with the first covers the members that were written, without
    // listing them here.
    EXPECT_EQ(alert_row_to_json(*read), json) << i;
    // The times are also compared with the source row, because equal texts alone would not show a
    // loss in the first writing: a writer that dropped the nanoseconds would drop them both times
    // and still give equal texts.
    EXPECT_EQ(read->timestamp, row.timestamp) << i;
    EXPECT_EQ(read->bar_timestamp, row.bar_timestamp) << i;
    EXPECT_EQ(read->reverse_split_date, row.reverse_split_date) << i;
  }
}

TEST_F(ServerMessages, AwkwardValuesRoundTripExactly) {
  AlertRow row;
  // This is 14:30:00 UTC on 1 March 2024, so 15:30 at +01:00 in Berlin. The next time, 12:00 UTC
  // on 1 July, is 14:00 at +02:00, so one row carries two different offsets.
  row.timestamp = zorvane_types_core::to_local(utc(1'709'303'400, 123'456'789));
  row.bar_timestamp = zorvane_types_core::to_local(utc(1'719'835'200, 500'000'000));  // summer
  row.symbol = "Q\"U\\O/TE\n\t\x01\x7f";
  row.alert_type = zorvane_types_alerts::AlertType::Squeeze;
  row.alert_type_code = U'€';
  row.alert_type_display = "Squeeze ✓ 🚀";
  row.price = 0.1;
  row.move_amount = -0.0;
  // The smallest positive double, a subnormal; together with the largest finite one in
  // volume_ratio it tests both ends of the exponent range.
  row.move_percent = 5e-324;
  row.volume = std::numeric_limits<std::int64_t>::min();
  row.volume_display = "";
  row.volume_ratio = 1.7976931348623157e308;
  row.tier = zorvane_types_core::QualityTier::B;
  row.tier_display = "B";
  row.details = "apex 3b, 1.2% spread";
  row.float_shares = std::numeric_limits<std::int64_t>::max();
  row.short_percent = 12.0;
  row.reverse_split_date = utc(-86'400 * 365, 1'000);  // before 1970, microseconds
  row.sample_size = std::numeric_limits<std::uint32_t>::max();
  row.recommendation = zorvane_types_alerts::TradeRecommendation::Pass;
  row.confidence_score = 1.0 / 3.0;
  // The lists need names because the row only views them: own_texts() is not called here, so
  // temporaries would be gone before alert_row_to_json reads the spans.
  const zorvane_types_core::TextList reasoning{"", "two \"words\"", "ünïcödé"};
  const zorvane_types_core::TextList keywords{"fda", "merger"};
  row.reasoning = reasoning;
  row.breaking_news_keywords = keywords;
  row.has_breaking_news = true;
  // A float, not a double: the value must come back as the same float, whichever decimal text was
  // chosen for it.
  row.news_sentiment = 0.1f;
  row.break_count = 0;

  const std::string json = alert_row_to_json(row);
  const auto read = alert_row_from_json(json);
  ASSERT_TRUE(read.has_value()) << read.error().message << "\n" << json;
  EXPECT_EQ(read->timestamp, row.timestamp);
  EXPECT_EQ(read->bar_timestamp, row.bar_timestamp);
  EXPECT_EQ(read->symbol, row.symbol);
  EXPECT_EQ(read->alert_type, row.alert_type);
  EXPECT_EQ(read->alert_type_code, row.alert_type_code);
  EXPECT_EQ(read->alert_type_display, row.alert_type_display);
  EXPECT_EQ(read->price, 0.1);
  // The sign bit is checked because -0.0 == 0.0 holds, so EXPECT_EQ would also pass if the minus
  // sign were lost.
  EXPECT_TRUE(std::signbit(read->move_amount));
  EXPECT_EQ(read->move_percent, 5e-324);
  EXPECT_EQ(read->volume, row.volume);
  EXPECT_EQ(read->volume_ratio, row.volume_ratio);
  EXPECT_EQ(read->float_shares, row.float_shares);
  EXPECT_EQ(read->short_percent, 12.0);
  EXPECT_EQ(read->reverse_split_date, row.reverse_split_date);
  EXPECT_EQ(read->sample_size, row.sample_size);
  EXPECT_EQ(read->recommendation, row.recommendation);
  EXPECT_EQ(read->confidence_score, row.confidence_score);
  EXPECT_EQ(read->reasoning, row.reasoning);
  EXPECT_EQ(read->breaking_news_keywords, row.breaking_news_keywords);
  EXPECT_TRUE(read->has_breaking_news);
  EXPECT_EQ(read->news_sentiment, 0.1f);
  // A count of zero must come back as a present value, distinct from the absent optionals checked
  // next.
  EXPECT_EQ(read->break_count, 0u);
  // Absent optionals stay absent; nothing is written as null.
  EXPECT_FALSE(read->country);
  EXPECT_FALSE(read->historical_win_rate);
  // The search works on the whole text because none of the strings set above contains "null".
  EXPECT_EQ(json.find("null"), std::string::npos) << json;
  // Control characters are escaped, never written raw.
  EXPECT_NE(json.find(R"(\n\t\u0001)"), std::string::npos) << json;
}

TEST_F(ServerMessages, TextsThatAreNotUtf8BecomeReplacementCharacters) {
  AlertRow row;
  row.symbol = "AB\xC3";                           // cut two-byte sequence
  // No prefix of a surrogate's encoding is valid beyond its first byte, so the three bytes are
  // replaced one by one and give three replacement characters, not one.
  row.alert_type_display = "\xED\xA0\x80";         // a surrogate in UTF-8 form
  row.details = "\xF4\x90\x80\x80|\xC0\xAF|\xFF";  // above U+10FFFF, overlong, stray byte
  // char32_t can hold a surrogate value although it is no character, so the single-character field
  // needs the same replacement as the texts.
  row.alert_type_code = static_cast<char32_t>(0xD800);
  const auto read = alert_row_from_json(alert_row_to_json(row));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->symbol, "AB\uFFFD");
  EXPECT_EQ(read->alert_type_display, "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(read->details, "\uFFFD\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD");
  EXPECT_EQ(read->alert_type_code, U'\uFFFD');
}

// JSON cannot carry NaN or infinity: an optional member reads back absent,
// a required one makes the row unreadable instead of turning into a number.
TEST_F(ServerMessages, NonFiniteNumbersAreNeverWrittenAsNumbers) {
  AlertRow row;
  row.break_velocity = std::numeric_limits<double>::infinity();
  row.news_sentiment = std::numeric_limits<float>::quiet_NaN();
  auto read = alert_row_from_json(alert_row_to_json(row));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read->break_velocity);
  EXPECT_FALSE(read->news_sentiment);

  // The row still has its infinity and NaN from above, but those were just shown to leave it
  // readable, so the failure now comes from price, a required member.
  row.price = std::numeric_limits<double>::quiet_NaN();
  read = alert_row_from_json(alert_row_to_json(row));
  ASSERT_FALSE(read.has_value());
}

TEST(FormatRfc3339, WritesOffsetsAndTheShortestExactFraction) {
  // The fraction is written in groups of three digits, as few as hold the value exactly:
  // 250,000,000 ns gives .250, 250,000 ns gives .000250 and 1 ns gives .000000001. A whole second
  // has no fraction at all.
  const struct {
    UtcDateTime time;
    std::int32_t offset;
    const char* expected;
  } cases[] = {
      {utc(1'709'303'400), 0, "2024-03-01T14:30:00+00:00"},
      {utc(1'709'303'400), 3600, "2024-03-01T15:30:00+01:00"},
      {utc(1'709'303'400), -(9 * 3600 + 30 * 60), "2024-03-01T05:00:00-09:30"},
      {utc(1'709'303'400, 250'000'000), 0, "2024-03-01T14:30:00.250+00:00"},
      {utc(1'709'303'400, 250'000), 0, "2024-03-01T14:30:00.000250+00:00"},
      {utc(1'709'303'400, 1), 0, "2024-03-01T14:30:00.000000001+00:00"},
      {utc(1'709'337'599), 3600, "2024-03-02T00:59:59+01:00"},  // the date follows the offset
      {utc(-1), 0, "1969-12-31T23:59:59+00:00"},
      // An offset with seconds cannot be written; the instant is kept in UTC.
      {utc(1'709'303'400), 3601, "2024-03-01T14:30:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.time, c.offset), c.expected);
    // Reading the expected text back must give the same instant whatever the offset. That includes
    // the 3601 s case, where the text falls back to +00:00 but the time is unchanged.
    EXPECT_EQ(zorvane_types_core::parse_rfc3339(c.expected), c.time) << c.expected;
  }
}

TEST_F(ServerMessages, EveryMessageDecodesAsTheMonitorReadsIt) {
  const SampleAlerts samples(5);
  const auto alert =
      zorvane_types_alerts::EvaluatedAlert::from_json_bytes(samples.evaluated_alert_json(0));
  ASSERT_TRUE(alert.has_value());
  const AlertRow row = alert_monitor_core::formatter::from_evaluated(*alert);
  auto decoded = decode_server_message(alert_message(row));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // Checked before std::get, which throws when the variant holds another kind of message.
  ASSERT_TRUE(std::holds_alternative<AlertRow>(*decoded));
  EXPECT_EQ(std::get<AlertRow>(*decoded).symbol, row.symbol);

  for (bool connected : {true, false}) {
    decoded = decode_server_message(status_message(connected));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(std::get<alert_monitor_core::ws_consumer::StatusMessage>(*decoded).connected,
              connected);
  }
  decoded = decode_server_message(ping_message());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_TRUE(std::holds_alternative<alert_monitor_core::ws_consumer::PingMessage>(*decoded));

  // News: the generator's text, read, written by the feed and read again.
  for (std::uint64_t i = 0; i < 50; ++i) {
    // The quote inside the symbol has to be escaped by the generator and again by
    // news_context_message; if either left it raw, the JSON would break and the reading after it
    // would fail.
    const auto news =
        zorvane_types_news::NewsContext::from_json_bytes(samples.news_context_json("SYM\"1", i));
    ASSERT_TRUE(news.has_value()) << i << ": " << news.error().message;
    decoded = decode_server_message(news_context_message(*news));
    ASSERT_TRUE(decoded.has_value()) << i << ": " << decoded.error().message;
    const auto& back = std::get<zorvane_types_news::NewsContext>(*decoded);
    EXPECT_EQ(back.symbol, news->symbol);
    EXPECT_EQ(back.timestamp, news->timestamp);
    EXPECT_EQ(back.has_breaking_news, news->has_breaking_news);
    // Must stop on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(back.articles.size(), news->articles.size());
    for (std::size_t a = 0; a < back.articles.size(); ++a) {
      EXPECT_EQ(back.articles[a].headline, news->articles[a].headline);
      EXPECT_EQ(back.articles[a].article_id, news->articles[a].article_id);
      EXPECT_EQ(back.articles[a].article_time, news->articles[a].article_time);
      EXPECT_EQ(back.articles[a].matched_keywords, news->articles[a].matched_keywords);
    }
    EXPECT_EQ(back.lookback_minutes, news->lookback_minutes);
    EXPECT_EQ(back.keywords, news->keywords);
    EXPECT_EQ(back.news_sentiment, news->news_sentiment);
  }
}

TEST(IsPongMessage, AcceptsAnyJsonSpellingOfPong) {
  // Spacing, line breaks and further members don't matter, so the check has to parse the JSON
  // rather than compare the text with one fixed spelling.
  for (const char* pong :
       {R"({"type":"Pong"})", " {\n\"type\" : \"Pong\" } ", R"({"data":null,"type":"Pong"})"}) {
    EXPECT_TRUE(is_pong_message(pong)) << pong;
  }
  // The value is case-sensitive and must sit under "type" in an object. The cut-off object and the
  // one followed by "x" show that the body has to be exactly one complete JSON value.
  for (const char* other :
       {R"({"type":"Ping"})", R"({"type":"pong"})", R"("Pong")", R"(["Pong"])", R"({"type":"Pong")",
        "", R"({"kind":"Pong"})", R"({"type":"Pong"} x)"}) {
    EXPECT_FALSE(is_pong_message(other)) << other;
  }
}

TEST(RestampJson, MovesEveryTimeByTheSameAmount) {
  const SampleAlerts samples(9);
  const UtcDateTime now = utc(1'800'000'000, 123'456'000);
  for (std::uint64_t i = 0; i < 12; ++i) {  // two of each kind
    const std::string original = samples.evaluated_alert_json(i);
    const std::string moved = restamp_json(original, now);
    const auto before = zorvane_types_alerts::EvaluatedAlert::from_json_bytes(original);
    const auto after = zorvane_types_alerts::EvaluatedAlert::from_json_bytes(moved);
    ASSERT_TRUE(before.has_value() && after.has_value()) << moved;
    EXPECT_EQ(after->enriched.alert.timestamp, now);
    // The alert's own timestamp lands on now, and its distance from there is the shift for the
    // other times. With an alert at 10:00 and news at 9:58, restamping to 12:00 puts the news at
    // 11:58, so the two minutes between them are kept.
    const auto shift = now - before->enriched.alert.timestamp;
    const auto shifted = [&](std::optional<UtcDateTime> t) {
      // An absent time must stay absent; restamping may not invent one.
      return t ? std::optional<UtcDateTime>(*t + shift) : std::nullopt;
    };
    EXPECT_EQ(after->enriched.latest_news_ts, shifted(before->enriched.latest_news_ts));
    // Only this kind of alert has first_break_ts, a time nested in the details, so the check is
    // skipped for the others. It shows that the shift reaches below the top level.
    if (const auto* hod =
            std::get_if<zorvane_types_alerts::HodBreak>(&before->enriched.alert.details)) {
      const auto& moved_hod =
          std::get<zorvane_types_alerts::HodBreak>(after->enriched.alert.details);
      EXPECT_EQ(moved_hod.first_break_ts, shifted(hod->first_break_ts));
    }
    // Everything but the times is left as it was.
    EXPECT_EQ(after->enriched.news_headline, before->enriched.news_headline);
    EXPECT_EQ(after->reasoning, before->reasoning);
    EXPECT_EQ(after->enriched.alert.price, before->enriched.alert.price);
  }
  // Without a readable timestamp there is nothing to compute a shift from, so the text comes back
  // unchanged, both when the member is missing and when it does not parse as a time.
  EXPECT_EQ(restamp_json(R"({"symbol":"X"})", now), R"({"symbol":"X"})");
  EXPECT_EQ(restamp_json(R"({"timestamp":"not a time"})", now), R"({"timestamp":"not a time"})");
}

}  // namespace
}  // namespace alert_feed
