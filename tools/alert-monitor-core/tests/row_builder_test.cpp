/*
 * Builds enriched and evaluated alerts in memory, turns them into display rows with from_enriched
 * and from_evaluated, and checks the fields of the row. Two helpers supply a complete default
 * alert, and each test changes only the inputs it is about. The tables cover how the kind of
 * details decides the move and its text, how break velocity and the short number forms are worked
 * out, and when an optional field stays empty. Local times are compared with a fixed offset, so
 * the results depend on the time zone the tests run in.
 */
#include "alert_monitor_core/row_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "alert_monitor_core/number_format.h"

namespace alert_monitor_core::formatter {
namespace {

namespace alerts = zorvane_types_alerts;
using std::chrono::milliseconds;
using std::chrono::seconds;
using zorvane_types_core::QualityTier;
using zorvane_types_core::UtcDateTime;

// 2024-03-01T14:30:00Z; the tests run with TZ=Europe/Berlin (UTC+1 in March).
const UtcDateTime ALERT_TIME{seconds(1709303400)};
// The offset in seconds expected beside each local time: one hour, as summer time has not begun on
// the alert's date. In another time zone the offset checks fail while the UTC instants still
// match.
constexpr std::int32_t BERLIN_WINTER = 3600;

// Copies the span into owned strings so that it can be compared with a plain vector of expected
// texts.
std::vector<std::string> as_strings(TextSpan list) {
  return {list.begin(), list.end()};
}

// A complete alert around the given details. The price is a parameter because the move amount is
// measured between it and a level inside the details.
alerts::EnrichedAlert enriched_with(alerts::AlertDetails details, double price = 10.5) {
  alerts::EnrichedAlert enriched;
  enriched.alert.symbol = "AAPL";
  enriched.alert.timestamp = ALERT_TIME;
  // The type is taken from the position of the details in the variant, which works only while the
  // AlertType values follow the same order. Reordering either one breaks this helper and the type
  // checks that use the same cast.
  enriched.alert.alert_type = static_cast<AlertType>(details.index());
  enriched.alert.price = price;
  enriched.alert.volume = 1'234'567;
  enriched.alert.volume_ratio = 2.5;
  enriched.alert.details = std::move(details);
  enriched.quality_tier = QualityTier::B;
  return enriched;
}

// The broken level is 10.0, so the default price of 10.5 gives a move of 0.5 and the text "Lvl:
// $10.00". With the default arguments there is no first break time and so no velocity.
alerts::HodBreak hod_break(std::uint32_t break_count = 1,
                           std::optional<UtcDateTime> first_break = std::nullopt) {
  alerts::HodBreak hod;
  hod.previous_hod = 10.0;
  hod.percent_above_hod = 5.0;
  hod.break_count = break_count;
  hod.first_break_ts = first_break;
  return hod;
}

TEST(RowBuilder, DetailsDecideMoveTextAndBarTime) {
  // One minute before the alert, so that a row showing the alert's time in place of the bar's
  // would be noticed.
  const UtcDateTime bar = ALERT_TIME - seconds(60);

  alerts::HodBreak hod = hod_break(3);
  hod.bar_timestamp = bar;
  hod.acceleration_ratio = 1.75;
  // The percentage is given as a positive 5.0, yet the row must show -5.0, because a break of the
  // low is a move down. The count and the first break time are filled in to show that they do not
  // reach the row.
  alerts::LodBreak lod{10.0, 5.0, 4, bar, ALERT_TIME - seconds(120)};
  alerts::VolumeAcceleration accel_plain;
  // Exactly halfway between 3.2 and 3.3 and exact in binary, so it shows that ties go to the even
  // digit: "3.2x accel".
  accel_plain.acceleration_ratio = 3.25;
  alerts::VolumeAcceleration accel_move = accel_plain;
  // Only a percentage is known for this kind, so the move amount stays 0.0 while the percentage
  // becomes 2.5.
  accel_move.price_change_pct = 2.5;
  accel_move.bar_timestamp = bar;
  alerts::TopReversal top_none;
  top_none.hod = 6.0;
  top_none.gain_from_recent_low_pct = 12.5;
  alerts::BottomReversal bottom;
  bottom.lod = 5.0;
  // Stored as a positive decline and expected in the row with its sign turned, as -8.0.
  bottom.decline_from_recent_high_pct = 8.0;
  bottom.signals = {"rsi_divergence", "volume_climax"};
  alerts::Squeeze squeeze;
  squeeze.apex_price = 11.0;
  squeeze.apex_bars = 12;
  // Unlike 3.25 above this is no true tie: the nearest double lies slightly above 3.45, so the
  // text is "3.5%".
  squeeze.spread_pct = 3.45;
  squeeze.apex_vs_vwap_pct = -1.5;

  struct Case {
    const char* name;
    alerts::AlertDetails details;
    double price;
    double move_amount;
    double move_percent;
    std::string details_text;
    bool has_bar_time;
    std::vector<std::string> signals;
  };
  const Case cases[] = {
      {"hod break", hod, 10.5, 0.5, 5.0, "Lvl: $10.00", true, {}},
      {"lod break", lod, 9.5, -0.5, -5.0, "Lvl: $10.00", true, {}},
      {"volume accel without price change", accel_plain, 10.5, 0.0, 0.0, "3.2x accel", false, {}},
      {"volume accel with price change", accel_move, 10.5, 0.0, 2.5, "3.2x accel", true, {}},
      {"top reversal without signals", top_none, 6.5, 0.5, 12.5, "0 signals", false, {}},
      {"bottom reversal", bottom, 5.2, -0.2, -8.0, "2 signals", false, bottom.signals},
      {"squeeze", squeeze, 10.5, 0.5, -1.5, "apex 12b, 3.5% spread", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AlertRow row = from_enriched(enriched_with(c.details, c.price));
    // Compared with a tolerance because the amount is a difference of doubles: 5.2 and 5.0 do not
    // differ by exactly the double written as 0.2.
    EXPECT_NEAR(row.move_amount, c.move_amount, 1e-12);
    EXPECT_DOUBLE_EQ(row.move_percent, c.move_percent);
    EXPECT_EQ(row.details, c.details_text);
    EXPECT_EQ(as_strings(row.reversal_signals), c.signals);
    // Fatal on a mismatch, since the lines below dereference the optional.
    ASSERT_EQ(row.bar_timestamp.has_value(), c.has_bar_time);
    if (c.has_bar_time) {
      // The row keeps the UTC instant unchanged and carries the offset next to it, so the two are
      // checked separately.
      EXPECT_EQ(row.bar_timestamp->utc, bar);
      EXPECT_EQ(row.bar_timestamp->utc_offset_seconds, BERLIN_WINTER);
    }
    // Only a HOD break carries the HOD figures, even if the LOD break has a count.
    const bool hod_extras = c.details.index() == 0;
    EXPECT_EQ(row.break_count.has_value(), hod_extras);
    EXPECT_EQ(row.acceleration_ratio.has_value(), hod_extras);
  }
}

// The velocity is breaks per minute: four breaks in 150 seconds is 4 / 2.5 = 1.6. It stays empty
// for a single break, for a missing first break time and when less than one whole second has
// passed.
TEST(RowBuilder, BreakVelocityCountsWholeSecondsSinceTheFirstBreak) {
  struct Case {
    const char* name;
    std::uint32_t break_count;
    std::optional<UtcDateTime> first_break;
    std::optional<double> velocity;
  };
  // Seconds are cut before dividing: 30.999 s counts as 30, giving 4 / 0.5 = 8.0, and 0.999 s
  // counts as 0, which gives no velocity rather than a division by zero. A first break after the
  // alert gives none either. The widest span is 2^64 - 1 nanoseconds, that is 18446744073 whole
  // seconds.
  const Case cases[] = {
      {"four breaks in 2:30", 4, ALERT_TIME - seconds(150), 1.6},
      {"one break", 1, ALERT_TIME - seconds(150), std::nullopt},
      {"thirty seconds", 4, ALERT_TIME - seconds(30), 8.0},
      {"fraction dropped", 4, ALERT_TIME - seconds(30) - milliseconds(999), 8.0},
      {"under a second", 4, ALERT_TIME - milliseconds(999), std::nullopt},
      {"same instant", 4, ALERT_TIME, std::nullopt},
      {"after the alert", 4, ALERT_TIME + seconds(30), std::nullopt},
      {"no first break time", 4, std::nullopt, std::nullopt},
      // Far apart instants: the difference exceeds 64-bit nanoseconds.
      {"centuries", 2, UtcDateTime(UtcDateTime::duration::min()), 2.0 / (18446744073.0 / 60.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alerts::EnrichedAlert enriched = enriched_with(hod_break(c.break_count, c.first_break));
    // This case needs both ends of the range, so the alert's own time is moved to the latest
    // instant as well. The name is compared as a string_view because comparing the pointers would
    // not compare the text.
    if (std::string_view(c.name) == "centuries") {
      enriched.alert.timestamp = UtcDateTime(UtcDateTime::duration::max());
    }
    const AlertRow row = from_enriched(enriched);
    EXPECT_EQ(row.break_count, c.break_count);
    ASSERT_EQ(row.break_velocity.has_value(), c.velocity.has_value());
    if (c.velocity) {
      // The tolerance grows with the expected value. The widest span gives a velocity of about
      // 6.5e-9, for which a fixed tolerance of 1e-9 would be far too loose.
      EXPECT_NEAR(*row.break_velocity, *c.velocity, 1e-9 * *c.velocity);
    }
  }
}

// With a close of 10.0 and a price of 11.0 the move is (11 - 10) / 10 = 10 percent. A close of
// zero would mean dividing by zero, and a negative one gives no meaningful percentage, so both
// leave the field empty, as a missing close does.
TEST(RowBuilder, MoveFromCloseNeedsAPositivePreviousClose) {
  const std::pair<std::optional<double>, std::optional<double>> cases[] = {
      {10.0, 10.0}, {std::nullopt, std::nullopt}, {0.0, std::nullopt}, {-10.0, std::nullopt}};
  for (const auto& [previous_close, expected] : cases) {
    alerts::EnrichedAlert enriched = enriched_with(hod_break(), 11.0);
    enriched.previous_close = previous_close;
    const AlertRow row = from_enriched(enriched);
    ASSERT_EQ(row.move_from_close.has_value(), expected.has_value());
    if (expected) {
      EXPECT_DOUBLE_EQ(*row.move_from_close, *expected);
    }
  }
  // Not for an LOD break, whatever the close.
  alerts::EnrichedAlert lod = enriched_with(alerts::LodBreak{10.0, 5.0, 2, {}, {}}, 11.0);
  lod.previous_close = 10.0;
  // The close is the same valid 10.0 as in the first case, so the kind of details alone keeps the
  // field empty.
  EXPECT_FALSE(from_enriched(lod).move_from_close.has_value());
}

TEST(RowBuilder, TypeAndTierTexts) {
  // The details are default-built because only their kind matters here. One entry per kind ties
  // together the enum value, the display name and the one-letter code.
  const std::tuple<alerts::AlertDetails, std::string, char32_t> cases[] = {
      {alerts::HodBreak{}, "HOD Break", U'H'},
      {alerts::LodBreak{}, "LOD Break", U'L'},
      {alerts::VolumeAcceleration{}, "Volume Accel", U'V'},
      {alerts::TopReversal{}, "Top Reversal", U'T'},
      {alerts::BottomReversal{}, "Bottom Reversal", U'B'},
      {alerts::Squeeze{}, "Squeeze", U'S'},
  };
  for (const auto& [details, display, code] : cases) {
    const AlertRow row = from_enriched(enriched_with(details));
    EXPECT_EQ(row.alert_type, static_cast<AlertType>(details.index()));
    EXPECT_EQ(row.alert_type_display, display);
    EXPECT_EQ(row.alert_type_code, code);
  }
  for (const auto& [tier, text] : {std::pair{QualityTier::A, "A"}, std::pair{QualityTier::B, "B"},
                                   std::pair{QualityTier::C, "C"}}) {
    alerts::EnrichedAlert enriched = enriched_with(hod_break());
    enriched.quality_tier = tier;
    const AlertRow row = from_enriched(enriched);
    EXPECT_EQ(row.tier, tier);
    EXPECT_EQ(row.tier_display, text);
  }
}

TEST(RowBuilder, VolumeFloatAndMarketCapShortForms) {
  // The unit is chosen from the raw volume before rounding, so 999,999 stays in thousands and
  // reads "1000K" instead of "1.0M". Thousands have no decimals and millions have one. There is no
  // larger unit, hence "2500.0M".
  for (const auto& [volume, text] : {std::pair<std::int64_t, const char*>{999, "999"},
                                     {1'000, "1K"},
                                     {999'999, "1000K"},
                                     {1'000'000, "1.0M"},
                                     {2'500'000'000, "2500.0M"}}) {
    alerts::EnrichedAlert enriched = enriched_with(hod_break());
    enriched.alert.volume = volume;
    const AlertRow row = from_enriched(enriched);
    EXPECT_EQ(row.volume, volume);
    EXPECT_EQ(row.volume_display, text);
  }

  struct FloatCase {
    std::optional<std::int64_t> float_shares;
    std::optional<double> short_percent;
    std::optional<std::string> display;
  };
  // The short percentage goes in brackets without decimals: 15.4 gives 15, and 2.5 is an exact tie
  // that goes to the even 2. Without it the brackets are left out. Without a float there is no
  // text at all, even when a short percentage is known.
  for (const FloatCase& c : {FloatCase{12'345'678, 15.4, "12.3M(15%)"},
                             FloatCase{12'345'678, 2.5, "12.3M(2%)"},  // ties to even
                             FloatCase{12'345'678, std::nullopt, "12.3M"},
                             FloatCase{std::nullopt, 15.4, std::nullopt}}) {
    alerts::EnrichedAlert enriched = enriched_with(hod_break());
    enriched.float_shares = c.float_shares;
    enriched.short_percent = c.short_percent;
    const AlertRow row = from_enriched(enriched);
    EXPECT_EQ(row.float_display, c.display);
    EXPECT_EQ(row.float_shares, c.float_shares);
    // The raw figure reaches the row even when the text is missing, as in the last case.
    EXPECT_EQ(row.short_percent, c.short_percent);
  }

  alerts::EnrichedAlert enriched = enriched_with(hod_break());
  EXPECT_EQ(from_enriched(enriched).market_cap_display, std::nullopt);
  enriched.market_cap = 45'670'000'000.0;
  // 45.67 billion is rounded to one decimal, 45.7. Before the value was set, the text was absent
  // rather than empty or zero.
  EXPECT_EQ(from_enriched(enriched).market_cap_display, "$45.7B");
}

// Formatted texts of hundreds of digits each outgrow the builder's scratch
// space together; the row keeps every one whole.
TEST(RowBuilder, FormattedTextsOfAnyLengthAreKeptWhole) {
  alerts::Squeeze squeeze;
  squeeze.apex_bars = 12;
  squeeze.spread_pct = 1e300;
  alerts::EnrichedAlert enriched = enriched_with(squeeze);
  enriched.float_shares = 12'345'678;
  enriched.short_percent = 1e300;
  enriched.market_cap = 1e300;
  const AlertRow row = from_enriched(enriched);
  const std::size_t digits = 301;  // 1e300 in fixed notation
  // Only the leading digits are compared, because the double nearest to 1e300 is not exactly that
  // power of ten and its later digits are not zeros.
  EXPECT_TRUE(row.details.starts_with("apex 12b, 1000")) << row.details;
  EXPECT_TRUE(row.details.ends_with(".0% spread")) << row.details;
  // The 10 is the length of ".0% spread", so the whole text must have 10 + 301 + 10 = 321
  // characters. A cut anywhere in the middle would show here.
  EXPECT_EQ(row.details.size(), std::string_view("apex 12b, ").size() + digits + 10);
  ASSERT_TRUE(row.float_display && row.market_cap_display);
  EXPECT_TRUE(row.float_display->starts_with("12.3M(1000")) << *row.float_display;
  // 6 characters for "12.3M(", then the digits, then 2 for "%)", which makes 309.
  EXPECT_EQ(row.float_display->size(), 6 + digits + 2);
  EXPECT_EQ(*row.market_cap_display, format_market_cap(1e300));
  // Guards against a formatter that itself cuts the text short, which the comparison above could
  // not notice.
  EXPECT_GT(row.market_cap_display->size(), 250u);
}

TEST(RowBuilder, CopiesTheAlertAndItsEnrichment) {
  alerts::EnrichedAlert enriched = enriched_with(hod_break());
  enriched.alert.data_source = "polygon";
  enriched.company_name = "Apple Inc.";
  enriched.sector = "Technology";
  enriched.industry = "Consumer Electronics";
  enriched.country = "US";
  enriched.subscription_type = "premium";
  enriched.reverse_split_date = ALERT_TIME - seconds(86400 * 10);
  enriched.news_headline = "Apple beats";
  // 0.75 is exact in binary, so the row can be compared for equality without a tolerance.
  enriched.news_sentiment = 0.75f;

  const AlertRow row = from_enriched(enriched);
  EXPECT_EQ(row.timestamp.utc, ALERT_TIME);
  // The alert's time gets a local offset in the row, while the reverse split date below is passed
  // on without one.
  EXPECT_EQ(row.timestamp.utc_offset_seconds, BERLIN_WINTER);
  EXPECT_EQ(row.symbol, "AAPL");
  EXPECT_EQ(row.price, 10.5);
  EXPECT_EQ(row.volume_ratio, 2.5);
  EXPECT_EQ(row.tier, QualityTier::B);
  EXPECT_EQ(row.data_source, "polygon");
  EXPECT_EQ(row.company_name, "Apple Inc.");
  EXPECT_EQ(row.sector, "Technology");
  EXPECT_EQ(row.industry, "Consumer Electronics");
  EXPECT_EQ(row.country, "US");
  EXPECT_EQ(row.subscription_type, "premium");
  EXPECT_EQ(row.reverse_split_date, enriched.reverse_split_date) << "kept in UTC";
  EXPECT_EQ(row.news_headline, "Apple beats");
  EXPECT_EQ(row.news_sentiment, 0.75f);
  // Evaluation placeholders.
  EXPECT_EQ(row.recommendation, TradeRecommendation::Caution);
  EXPECT_EQ(row.confidence_score, 0.0);
  EXPECT_EQ(row.historical_win_rate, std::nullopt);
  EXPECT_EQ(row.sample_size, std::nullopt);
  EXPECT_TRUE(row.reasoning.empty());
}

TEST(RowBuilder, NewsFlagKeywordsAndTime) {
  alerts::EnrichedAlert enriched = enriched_with(hod_break());
  AlertRow row = from_enriched(enriched);
  EXPECT_FALSE(row.has_breaking_news);
  EXPECT_TRUE(row.breaking_news_keywords.empty());
  EXPECT_EQ(row.latest_news_ts, std::nullopt);

  // A flag explicitly set to false must give the same result as the untouched default checked
  // above.
  enriched.has_breaking_news = false;
  EXPECT_FALSE(from_enriched(enriched).has_breaking_news);

  enriched.has_breaking_news = true;
  enriched.breaking_news_keywords = std::vector<std::string>{"FDA", "approval"};
  enriched.latest_news_ts = ALERT_TIME + seconds(5);
  row = from_enriched(enriched);
  EXPECT_TRUE(row.has_breaking_news);
  EXPECT_EQ(row.breaking_news_keywords, (TextList{"FDA", "approval"}));
  // The news time becomes text in UTC, with the offset +00:00, and not in local time like the
  // alert's own timestamp. A whole second is written without a fraction.
  EXPECT_EQ(row.latest_news_ts, "2024-03-01T14:30:05+00:00");

  // A fraction appears only when there is one: 250 ms is written as ".250".
  enriched.latest_news_ts = ALERT_TIME + seconds(5) + milliseconds(250);
  EXPECT_EQ(from_enriched(enriched).latest_news_ts, "2024-03-01T14:30:05.250+00:00");
}

// The values differ from the placeholders that from_enriched leaves, which are Caution, 0.0 and
// empty optionals, so a field that was not overwritten would fail its check.
TEST(RowBuilder, EvaluationOverwritesThePlaceholders) {
  alerts::EvaluatedAlert evaluated;
  evaluated.enriched = enriched_with(hod_break());
  evaluated.recommendation = TradeRecommendation::Take;
  evaluated.confidence_score = 0.87;
  evaluated.historical_win_rate = 0.62;
  evaluated.sample_size = 140;
  evaluated.reasoning = {"Strong volume", "Clean break"};
  evaluated.total_points = 42;

  const AlertRow row = from_evaluated(evaluated);
  EXPECT_EQ(row.recommendation, TradeRecommendation::Take);
  EXPECT_EQ(row.confidence_score, 0.87);
  EXPECT_EQ(row.historical_win_rate, 0.62);
  EXPECT_EQ(row.sample_size, 140u);
  EXPECT_EQ(row.reasoning, (TextList{"Strong volume", "Clean break"}));
  EXPECT_EQ(row.details, "Lvl: $10.00") << "the enriched part is built as usual";
}

}  // namespace
}  // namespace alert_monitor_core::formatter
