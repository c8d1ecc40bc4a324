/*
 * Builds JSON alert messages by editing one small valid message, decodes them, and checks either
 * the resulting fields or the error text. Accepted and rejected inputs sit in tables that a loop
 * feeds to the local decode() helper, which runs the owning decoder first and then the
 * callback-based one on the same bytes. The size, list-cutting and parser-reuse tests use
 * generated bodies, some of them larger than the message limit. The last test calls the viewing
 * decoder directly, because it needs one decode to run inside the callback of another.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "support/evaluated_alert_match.h"
#include "support/json_test_message.h"
#include "zorvane_types_alerts/evaluated_alert.h"
#include "zorvane_types_core/message_limits.h"

namespace {

using namespace zorvane_types_alerts;
using zorvane_test::JsonMessage;
using zorvane_types_core::QualityTier;
using zorvane_types_core::TradingSession;
using zorvane_types_core::UtcDateTime;

constexpr const char* HOD_DETAILS =
    R"({"type":"hod_break","previous_hod":12.0,"percent_above_hod":4.17,"break_count":3})";

// Only the required keys.
const JsonMessage MINIMAL{
    {"symbol", R"("ABCD")"},
    {"timestamp", R"("2024-03-01T14:30:00Z")"},
    {"alert_type", R"("hod_break")"},
    {"price", "12.5"},
    {"volume", "150000"},
    {"volume_ratio", "3.2"},
    {"session", R"("regular")"},
    {"details", HOD_DETAILS},
    {"quality_tier", R"("A")"},
    {"recommendation", R"("TAKE")"},
    {"confidence_score", "0.82"},
    {"reasoning", R"(["volume confirms"])"},
    {"evaluation_latency_us", "1500"},
};

// Decodes `body` into both forms and checks that they agree: the same alert
// field by field, or the same error. Every case below goes through here, so
// each is also a case of the viewing decoder. Returns the owning result.
zorvane_types_core::DecodeResult<EvaluatedAlert> decode(const std::string& body) {
  auto owned = EvaluatedAlert::from_json_bytes(body);
  // Failure output quotes at most the first 300 bytes, since some tests pass bodies of a megabyte
  // or more.
  const std::string shown = body.substr(0, 300);
  int calls = 0;
  const auto viewed = decode_evaluated_alert_view(body, [&](const EvaluatedAlertView& alert) {
    ++calls;
    // Dereferencing an empty result is undefined, so the comparison is skipped when the owning
    // decode failed. A viewing decode that succeeds alone is then caught by the has_value() check
    // below.
    if (owned) {
      EXPECT_EQ(zorvane_test::evaluated_alert_mismatches(*owned, alert), "") << shown;
    }
  });
  EXPECT_EQ(viewed.has_value(), owned.has_value()) << shown;
  // The callback must run exactly once for a decoded message and not at all for a rejected one.
  // Without the counter, a decoder that succeeded but skipped the callback would pass with no
  // field compared.
  EXPECT_EQ(calls, viewed.has_value() ? 1 : 0) << shown;
  if (!owned && !viewed) {
    EXPECT_EQ(viewed.error().message, owned.error().message) << shown;
  }
  return owned;
}

// Builds an expected time from whole seconds since the Unix epoch, so that expected values do not
// depend on the date parser being tested. For example, at(1'709'303'400) is 2024-03-01T14:30:00Z,
// the timestamp in MINIMAL.
UtcDateTime at(std::int64_t epoch_seconds) {
  return UtcDateTime{std::chrono::seconds{epoch_seconds}};
}

// Pins what absent keys turn into: the optional members checked here come out empty, while
// total_points has no empty state and falls back to 0. An explicit null for total_points is
// refused, as RejectedVariations shows.
TEST(EvaluatedAlertJson, MinimalMessageLeavesOptionalsAbsent) {
  const auto result = decode(MINIMAL.json());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const EvaluatedAlert& alert = *result;
  const Alert& base = alert.enriched.alert;
  EXPECT_EQ(base.symbol, "ABCD");
  EXPECT_EQ(base.timestamp, at(1'709'303'400));
  EXPECT_EQ(base.alert_type, AlertType::HodBreak);
  EXPECT_EQ(base.price, 12.5);
  EXPECT_EQ(base.volume, 150'000);
  EXPECT_EQ(base.session, TradingSession::Regular);
  EXPECT_FALSE(base.data_source.has_value());
  ASSERT_TRUE(std::holds_alternative<HodBreak>(base.details));
  const auto& hod = std::get<HodBreak>(base.details);
  EXPECT_EQ(hod.previous_hod, 12.0);
  EXPECT_EQ(hod.break_count, 3u);
  EXPECT_FALSE(hod.first_break_ts.has_value());
  EXPECT_EQ(alert.enriched.quality_tier, QualityTier::A);
  EXPECT_FALSE(alert.enriched.company_name.has_value());
  EXPECT_FALSE(alert.enriched.news_sentiment.has_value());
  EXPECT_FALSE(alert.enriched.breaking_news_keywords.has_value());
  EXPECT_EQ(alert.recommendation, TradeRecommendation::Take);
  EXPECT_EQ(alert.total_points, 0);
  EXPECT_FALSE(alert.sample_size.has_value());
  EXPECT_EQ(alert.reasoning, std::vector<std::string>{"volume confirms"});
  EXPECT_EQ(alert.evaluation_latency_us, 1500u);
}

TEST(EvaluatedAlertJson, EveryOptionalKeyIsRead) {
  const JsonMessage full = MINIMAL.with("data_source", R"("polygon")")
                               .with("company_name", R"("Abcd Corp.")")
                               .with("industry", R"("Software")")
                               .with("sector", R"("Technology")")
                               .with("avg_volume", "900000")
                               .with("gap_percent", "-3.5")
                               .with("previous_close", "11")
                               .with("session_open", "11.25")
                               .with("short_percent", "21.5")
                               .with("market_cap", "450000000")
                               .with("country", R"("United States")")
                               .with("float_shares", "12000000")
                               .with("true_hod", "12.6")
                               .with("watchlist_source", R"("gainers")")
                               .with("reverse_split_date", R"("2023-11-02T00:00:00+02:00")")
                               .with("is_etf", "false")
                               .with("shortable_indicator", "3")
                               .with("shortable_shares", "50000")
                               .with("dollar_volume", "1875000.0")
                               .with("has_breaking_news", "true")
                               .with("breaking_news_keywords", R"(["fda","contract"])")
                               .with("news_sentiment", "0.25")
                               .with("latest_news_ts", R"("2024-03-01T14:25:00.5Z")")
                               .with("news_headline", R"("Abcd wins \"big\" contract")")
                               .with("is_contract_news", "true")
                               .with("subscription_type", R"("premium")")
                               .with("total_points", "-7")
                               .with("historical_win_rate", "0.61")
                               .with("sample_size", "4294967295");
  const auto result = decode(full.json());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const EnrichedAlert& e = result->enriched;
  EXPECT_EQ(e.alert.data_source, "polygon");
  EXPECT_EQ(e.company_name, "Abcd Corp.");
  EXPECT_EQ(e.avg_volume, 900'000);
  EXPECT_EQ(e.gap_percent, -3.5);
  EXPECT_EQ(e.previous_close, 11.0);
  EXPECT_EQ(e.float_shares, 12'000'000);
  EXPECT_EQ(e.reverse_split_date, at(1'698'876'000));  // 2023-11-01T22:00:00Z
  EXPECT_EQ(e.is_etf, false);
  EXPECT_EQ(e.shortable_indicator, 3.0);
  EXPECT_EQ(e.has_breaking_news, true);
  EXPECT_EQ(e.breaking_news_keywords, (std::vector<std::string>{"fda", "contract"}));
  EXPECT_EQ(e.news_sentiment, 0.25f);
  // 14:25:00.5Z is 300 seconds before MINIMAL's timestamp plus half a second: 1'709'303'400 - 300
  // = 1'709'303'100, then 500 ms. A reader that dropped the fraction would fail here.
  EXPECT_EQ(e.latest_news_ts, at(1'709'303'100) + std::chrono::milliseconds(500));
  EXPECT_EQ(e.news_headline, "Abcd wins \"big\" contract");
  EXPECT_EQ(e.is_contract_news, true);
  EXPECT_EQ(e.subscription_type, "premium");
  EXPECT_EQ(result->total_points, -7);
  EXPECT_EQ(result->historical_win_rate, 0.61);
  EXPECT_EQ(result->sample_size, 4'294'967'295u);
}

TEST(EvaluatedAlertJson, EveryDetailsVariantIsRead) {
  struct Case {
    const char* details;
    AlertType type;
  };
  // Holds the five shapes other than hod_break, which MINIMAL already carries. Order matters: the
  // code after the loop picks the bottom_reversal entry as cases[3], so an entry inserted before
  // it would shift that index.
  const Case cases[] = {
      {R"({"type":"lod_break","previous_lod":3.1,"percent_below_lod":1.5,"break_count":2,
           "bar_timestamp":"2024-03-01T14:29:00Z","first_break_ts":null})",
       AlertType::LodBreak},
      {R"({"type":"volume_acceleration","acceleration_ratio":4,"early_volume_avg":1000,
           "recent_volume_avg":4000,"recent_volume_total":20000,"window_seconds":300})",
       AlertType::VolumeAcceleration},
      {R"({"type":"top_reversal","tier":"strong","gain_from_recent_low_pct":40.5,"hod":5.5,
           "hod_breaks":7,"signals":["rsi_divergence"],"rsi":81.2,"message":"fading"})",
       AlertType::TopReversal},
      {R"({"type":"bottom_reversal","tier":"weak","decline_from_recent_high_pct":30,"lod":1.1,
           "lod_breaks":18446744073709551615,"signals":[],"message":"bounce"})",
       AlertType::BottomReversal},
      {R"({"apex_bars":5,"apex_price":10.2,"high_slope":-0.01,"low_slope":0.02,"spread_pct":1.5,
           "vwap":10,"apex_vs_vwap_pct":2,"candles_analyzed":60,"shape":"triangle",
           "message":"coiling","extra":{"nested":[1,2]},"type":"squeeze"})",
       AlertType::Squeeze},
  };
  for (const Case& c : cases) {
    // alert_type stays hod_break in these messages; the alternative is chosen by the type key
    // inside details, wherever that key stands in the object.
    const auto result = decode(MINIMAL.with("details", c.details).json());
    ASSERT_TRUE(result.has_value()) << c.details << ": " << result.error().message;
    // Relies on the AlertType enumerators having the same order as the alternatives of the details
    // variant. Reordering one without the other breaks this check even if decoding still works.
    EXPECT_EQ(result->enriched.alert.details.index(), static_cast<std::size_t>(c.type));
  }
  const auto reversal = decode(MINIMAL.with("details", cases[3].details).json());
  // 18'446'744'073'709'551'615 is 2^64 - 1. A double has 53 bits of precision and would round it
  // to 2^64, so an exact match shows that the number did not pass through floating point.
  EXPECT_EQ(std::get<BottomReversal>(reversal->enriched.alert.details).lod_breaks,
            18'446'744'073'709'551'615u);
  EXPECT_FALSE(std::get<BottomReversal>(reversal->enriched.alert.details).rsi.has_value());
}

// Messages that must decode, each differing from MINIMAL in one respect.
TEST(EvaluatedAlertJson, AcceptedVariations) {
  const struct {
    const char* name;
    JsonMessage message;
  } cases[] = {
      {"integer price", MINIMAL.with("price", "12")},
      {"data_source null", MINIMAL.with("data_source", "null")},
      {"row key is ignored", MINIMAL.with("tier_display", R"("A")")},
      {"unknown key with nested value", MINIMAL.with("x", R"({"a":[1,{"b":null}],"c":"d"})")},
      {"unknown key given twice", MINIMAL.plus("x", "1").plus("x", "2")},
      {"alert_type disagrees with details", MINIMAL.with("alert_type", R"("lod_break")")},
      {"unknown key inside details",
       MINIMAL.with("details", R"({"type":"hod_break","previous_hod":1,"percent_above_hod":2,
                                   "break_count":0,"note":"x"})")},
      {"type last in details",
       MINIMAL.with(
           "details",
           R"({"previous_hod":1,"percent_above_hod":2,"break_count":0,"type":"hod_break"})")},
      {"negative zero volume", MINIMAL.with("volume", "-0")},
      {"huge float for f32", MINIMAL.with("news_sentiment", "1e300")},
      {"largest u64", MINIMAL.with("evaluation_latency_us", "18446744073709551615")},
      {"smallest i32", MINIMAL.with("total_points", "-2147483648")},
      {"offset without Z", MINIMAL.with("timestamp", R"("2024-03-01T09:30:00-05:00")")},
      {"escaped enum text", MINIMAL.with("quality_tier", R"("\u0041")")},
      {"white space around the object", JsonMessage(MINIMAL)},
  };
  for (const auto& c : cases) {
    // Each message is wrapped in spaces, tabs and line ends, so surrounding white space is tested
    // with every entry. That is why the white-space entry is MINIMAL unchanged.
    const auto result = decode(" \n\t" + c.message.json() + "\r\n ");
    EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
  }
  EXPECT_EQ(decode(MINIMAL.with("price", "12").json())->enriched.alert.price, 12.0);
  EXPECT_EQ(decode(MINIMAL.with("timestamp", R"("2024-03-01T09:30:00-05:00")").json())
                ->enriched.alert.timestamp,
            at(1'709'303'400));
  // 1e300 fits a double but lies far above the largest float, about 3.4e38, so narrowing gives
  // infinity and the message is still accepted. 1e400 does not even fit a double and is refused in
  // RejectedBodies.
  EXPECT_TRUE(
      std::isinf(*decode(MINIMAL.with("news_sentiment", "1e300").json())->enriched.news_sentiment));
}

// Messages that must fail, with the reader's message.
TEST(EvaluatedAlertJson, RejectedVariations) {
  // The table fixes the form of the error text. A wrong value is reported with its own path, such
  // as `details.break_count`, while a missing or duplicate key names the object around it, or no
  // path at top level. An integer just past a limit is an invalid value (9223372036854775808 is
  // 2^63, one above the i64 maximum), whereas a fraction or exponent makes the type wrong, so 1e3
  // is refused although it is whole.
  const struct {
    JsonMessage message;
    const char* error;
  } cases[] = {
      {MINIMAL.without("quality_tier"), "missing field `quality_tier`"},
      {MINIMAL.without("reasoning"), "missing field `reasoning`"},
      {MINIMAL.with("symbol", "null"), "invalid type: null, expected a string at `symbol`"},
      {MINIMAL.plus("symbol", R"("EFGH")"), "duplicate field `symbol`"},
      {MINIMAL.with("company_name", "null").plus("company_name", "null"),
       "duplicate field `company_name`"},
      {MINIMAL.with("volume", "1.0"),
       "invalid type: floating point `1.0`, expected i64 at `volume`"},
      {MINIMAL.with("volume", "1e3"),
       "invalid type: floating point `1000.0`, expected i64 at `volume`"},
      {MINIMAL.with("volume", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at `volume`"},
      {MINIMAL.with("volume", R"("150000")"),
       "invalid type: string \"150000\", expected i64 at `volume`"},
      {MINIMAL.with("evaluation_latency_us", "-1"),
       "invalid value: integer `-1`, expected u64 at `evaluation_latency_us`"},
      {MINIMAL.with("sample_size", "4294967296"),
       "invalid value: integer `4294967296`, expected u32 at `sample_size`"},
      {MINIMAL.with("total_points", "null"), "invalid type: null, expected i32 at `total_points`"},
      {MINIMAL.with("total_points", "2147483648"),
       "invalid value: integer `2147483648`, expected i32 at `total_points`"},
      {MINIMAL.with("price", "true"), "invalid type: boolean `true`, expected f64 at `price`"},
      {MINIMAL.with("is_etf", "1"), "invalid type: integer `1`, expected a boolean at `is_etf`"},
      {MINIMAL.with("quality_tier", R"("a")"),
       "unknown variant `a`, expected one of `A`, `B`, `C` at `quality_tier`"},
      {MINIMAL.with("quality_tier", "1"),
       "invalid type: integer `1`, expected enum QualityTier at `quality_tier`"},
      {MINIMAL.with("alert_type", R"("HOD_BREAK")"),
       "unknown variant `HOD_BREAK`, expected one of `hod_break`, `lod_break`, "
       "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze` at `alert_type`"},
      {MINIMAL.with("alert_type", R"(" hod_break")"), "unknown variant ` hod_break`"},
      {MINIMAL.with("alert_type", R"("hodBreak")"), "unknown variant `hodBreak`"},
      {MINIMAL.with("session", R"("after_hours")"), "unknown variant `after_hours`"},
      {MINIMAL.with("session", R"("Afterhours")"), "unknown variant `Afterhours`"},
      {MINIMAL.with("recommendation", R"("take")"), "unknown variant `take`"},
      {MINIMAL.with("recommendation", R"("")"), "unknown variant ``"},
      {MINIMAL.with("details", R"({"previous_hod":1,"percent_above_hod":2,"break_count":0})"),
       "missing field `type` at `details`"},
      {MINIMAL.with("details", R"({"type":"hod_break","percent_above_hod":2,"break_count":0})"),
       "missing field `previous_hod` at `details`"},
      {MINIMAL.with("details", R"({"type":"hod_break","type":"hod_break","previous_hod":1,
                                   "percent_above_hod":2,"break_count":0})"),
       "duplicate field `type` at `details`"},
      {MINIMAL.with("details", R"({"type":"breakout"})"), "unknown variant `breakout`"},
      {MINIMAL.with("details", R"({"type":"hod_break","previous_hod":1,"percent_above_hod":2,
                                   "break_count":1.5})"),
       "invalid type: floating point `1.5`, expected u32 at `details.break_count`"},
      {MINIMAL.with("details", "[]"),
       "invalid type: sequence, expected internally tagged enum AlertDetails at `details`"},
      {MINIMAL.with("details", "null"),
       "invalid type: null, expected internally tagged enum AlertDetails at `details`"},
      {MINIMAL.with("timestamp", R"("2024-03-01T14:30:00")"),
       "invalid value: string \"2024-03-01T14:30:00\", expected an RFC 3339 date-time with "
       "offset at `timestamp`"},
      {MINIMAL.with("timestamp", "1709303400"),
       "invalid type: integer `1709303400`, expected an RFC 3339 date-time with offset at "
       "`timestamp`"},
      {MINIMAL.with("reasoning", "null"), "invalid type: null, expected a sequence at `reasoning`"},
      {MINIMAL.with("reasoning", R"(["ok",1])"),
       "invalid type: integer `1`, expected a string at `reasoning[1]`"},
      {MINIMAL.with("breaking_news_keywords", R"("fda")"),
       "invalid type: string \"fda\", expected a sequence at `breaking_news_keywords`"},
  };
  for (const auto& c : cases) {
    const std::string body = c.message.json();
    const auto result = decode(body);
    ASSERT_FALSE(result.has_value()) << body;
    // Prefix match: several entries give just the start of the message and leave out the accepted
    // variants and the path.
    EXPECT_TRUE(result.error().message.starts_with(c.error))
        << body << "\n  got:  " << result.error().message << "\n  want: " << c.error;
  }
}

// Bodies that are not exactly one well-formed JSON object.
TEST(EvaluatedAlertJson, RejectedBodies) {
  const std::string valid = MINIMAL.json();
  // Two kinds of refusal are told apart: well-formed JSON of another type gets an error naming the
  // struct, and broken text gets one starting with "invalid JSON: ". The entries with key x show
  // that values under ignored keys are validated too. The bytes C3 28 are invalid because C3 opens
  // a two-byte character and 28 cannot continue it.
  const struct {
    // Carries its own length, since one body ends in a NUL byte that a C string would drop.
    std::string body;
    const char* error;
  } cases[] = {
      {"[" + valid + "]", "invalid type: sequence, expected struct EvaluatedAlert"},
      {R"("ABCD")", "invalid type: string \"ABCD\", expected struct EvaluatedAlert"},
      {"null", "invalid type: null, expected struct EvaluatedAlert"},
      {valid + " x", "invalid JSON: "},
      {valid + valid, "invalid JSON: "},
      {valid.substr(0, valid.size() - 1), "invalid JSON: "},
      {"", "invalid JSON: "},
      {"   ", "invalid JSON: "},
      {MINIMAL.with("x", "01").json(), "invalid JSON: "},            // bad number, unknown key
      {MINIMAL.with("x", "[1,]").json(), "invalid JSON: "},          // bad array, unknown key
      {MINIMAL.with("x", "\"\xC3\x28\"").json(), "invalid JSON: "},  // invalid UTF-8
      {MINIMAL.with("x", "1e400").json(), "invalid JSON: "},         // out of double range
      {std::string(valid).append(1, '\0'), "invalid JSON: "},
  };
  for (const auto& c : cases) {
    const auto result = decode(c.body);
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_TRUE(result.error().message.starts_with(c.error))
        << c.body << "\n  got:  " << result.error().message << "\n  want: " << c.error;
  }
}

// A body of `size` bytes: MINIMAL with an unknown key padding it out.
std::string body_of_size(std::size_t size) {
  // Encoding once with empty padding measures the fixed part, quotes included; each x then adds
  // exactly one byte. If the fixed part were 400 bytes, a size of 1000 would need 600 of them. The
  // size must be at least the fixed length, or the unsigned subtraction wraps around to a huge
  // count.
  const std::string valid = MINIMAL.with("padding", "\"\"").json();
  return MINIMAL.with("padding", '"' + std::string(size - valid.size(), 'x') + '"').json();
}

// The thread's parser is reused: a long run of decodes gives the same results
// as the first, and a decode after a failure is unaffected by it.
TEST(EvaluatedAlertJson, ReusedParserKeepsNoState) {
  const std::string valid = MINIMAL.json();
  const std::string big = body_of_size(zorvane_types_core::MAX_MESSAGE_BYTES);
  // Each round goes small, broken, very large. From the second round on, the small body therefore
  // follows the large one, so leftovers of a longer message would show up too.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(decode(valid).has_value());
    EXPECT_FALSE(decode(valid + "x").has_value());
    EXPECT_TRUE(decode(big).has_value());
  }
}

// A body over 1 MiB is refused before it is parsed: the error is the size,
// whatever the body holds.
TEST(EvaluatedAlertJson, BodyOverTheMessageLimitIsRefusedUnread) {
  constexpr std::size_t limit = zorvane_types_core::MAX_MESSAGE_BYTES;
  ASSERT_EQ(body_of_size(limit).size(), limit);
  EXPECT_TRUE(decode(body_of_size(limit)).has_value());
  // One byte over the limit tests the edge. The 6 MiB of opening brackets would be a syntax error
  // if parsed, so getting the size message shows that the length is checked first.
  for (const std::string& body : {body_of_size(limit + 1), std::string(6 << 20, '[')}) {
    const auto result = decode(body);
    ASSERT_FALSE(result.has_value());
    // The limit is written out as 1048576, which is 2^20, so a change to MAX_MESSAGE_BYTES makes
    // this fail until the text is updated with it.
    EXPECT_EQ(result.error().message,
              fmt::format("message too large: {} bytes, the limit is 1048576 bytes", body.size()));
  }
}

// Builds a JSON array from count copies of element, which must already be JSON text, quotes
// included. A count of 3 with element 1 gives [1,1,1], and a count of 0 gives [].
std::string json_list(std::size_t count, const std::string& element) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + element;
  return out + "]";
}

// Texts and lists are cut while they are read, never inside a character, and
// what lies past a cut is still checked.
TEST(EvaluatedAlertJson, TextsAndListsAreCutWhileRead) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += euro;
  const std::string x300(300, 'x');

  // 300'000 empty strings cost two quotes and a comma each, about 900'000 bytes, so the whole body
  // stays under the message limit and the cutting of lists is what gets tested.
  const auto alert = decode(MINIMAL.with("symbol", '"' + x300 + '"')
                                .with("company_name", '"' + euros + '"')
                                .with("reasoning", json_list(300'000, R"("")"))
                                .with("breaking_news_keywords", json_list(3, '"' + x300 + '"'))
                                .json());
  ASSERT_TRUE(alert.has_value()) << alert.error().message;
  EXPECT_EQ(alert->enriched.alert.symbol, std::string(256, 'x'));
  // 85 characters take 85 * 3 = 255 bytes and an 86th would end at 258, past the 256-byte cap, so
  // the text stops one byte short rather than splitting a character.
  EXPECT_EQ(alert->enriched.company_name, euros.substr(0, 255));  // 85 whole characters
  // The elements hold no text, so the cap at work here is the one on the number of elements, 16,
  // and not one on bytes.
  EXPECT_EQ(alert->reasoning, std::vector<std::string>(16));
  // The first keyword is cut to 256 bytes, the second to the rest of the
  // list's 512, and the list ends there.
  EXPECT_EQ(alert->enriched.breaking_news_keywords,
            std::vector<std::string>(2, std::string(256, 'x')));

  const auto reversal = decode(MINIMAL
                                   .with("details", R"({"type":"top_reversal","tier":"t",
      "gain_from_recent_low_pct":1,"hod":2,"hod_breaks":3,"message":"m","signals":)" +
                                                        json_list(40, R"("rsi")") + "}")
                                   .json());
  ASSERT_TRUE(reversal.has_value()) << reversal.error().message;
  EXPECT_EQ(std::get<TopReversal>(reversal->enriched.alert.details).signals.size(), 16u);

  // The 20 quoted letters take 60 characters and the commas between them 19, so substr(1, 79) is
  // the list without its brackets. That lets a number be appended as the element at index 20.
  const auto bad =
      decode(MINIMAL.with("reasoning", "[" + json_list(20, R"("a")").substr(1, 79) + ",5]").json());
  ASSERT_FALSE(bad.has_value());
  // The index in the path counts elements as read, not as kept: 20 lies beyond the 16 that are
  // stored, yet the wrong type still fails the whole message.
  EXPECT_EQ(bad.error().message, "invalid type: integer `5`, expected a string at `reasoning[20]`");
}

// A decode from inside another one's callback gets a parser of its own, so
// the outer alert's views stay intact.
TEST(EvaluatedAlertJson, ViewDecodeInsideAViewDecode) {
  const std::string outer = MINIMAL.with("symbol", R"("OUTER")").json();
  const std::string inner = MINIMAL.with("symbol", R"("INNER")").json();
  // The checks on the alerts live inside callbacks and would be skipped silently if those did not
  // run, so the flag proves that the outer callback got to its end.
  bool reached = false;
  const auto result = decode_evaluated_alert_view(outer, [&](const EvaluatedAlertView& a) {
    EXPECT_TRUE(decode_evaluated_alert_view(inner, [&](const EvaluatedAlertView& b) {
                  EXPECT_EQ(b.enriched.alert.symbol, "INNER");
                }).has_value());
    // Has to come after the inner decode. Both symbols have five letters and sit at the same place
    // in their messages, so a shared buffer could show INNER here.
    EXPECT_EQ(a.enriched.alert.symbol, "OUTER");
    EXPECT_EQ(a.reasoning, (zorvane_types_core::TextList{"volume confirms"}));
    reached = true;
  });
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(reached);
}

}  // namespace
