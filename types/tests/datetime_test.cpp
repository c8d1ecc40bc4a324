/*
 * Tests parsing, formatting and local conversion of date-times with nanosecond precision. Most
 * tests walk a table of cases and compare with instants built by at from epoch seconds, so the
 * expected values do not depend on the parser. The tables include both ends of the representable
 * range, where arithmetic on int64 nanoseconds can overflow. Only the tests on the LocalTime
 * fixture need a time zone; the others must pass in any zone.
 */
#include "zorvane_types_core/datetime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

namespace {

using namespace zorvane_types_core;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The nanoseconds are added, also before 1970: at(-1, 999'999'999) is one nanosecond before the
// epoch, not nearly two seconds.
UtcDateTime at(std::int64_t epoch_seconds, std::int64_t nanos = 0) {
  return UtcDateTime{seconds{epoch_seconds} + nanoseconds{nanos}};
}

// The local time minus its offset gives the instant: 09:00 at -05:30 is 14:30Z. For +23:59 the
// offset is 23 * 3600 + 59 * 60 = 86'340 seconds, which puts the result on the previous day.
TEST(ParseRfc3339, AcceptsOffsetsFractionsAndSeparators) {
  const struct {
    const char* text;
    UtcDateTime expected;
  } cases[] = {
      {"2024-03-01T14:30:00Z", at(1'709'303'400)},
      {"2024-03-01t14:30:00z", at(1'709'303'400)},
      {"2024-03-01 14:30:00Z", at(1'709'303'400)},
      {"2024-03-01T15:30:00+01:00", at(1'709'303'400)},
      {"2024-03-01T09:00:00-05:30", at(1'709'303'400)},
      {"2024-03-01T14:30:00-00:00", at(1'709'303'400)},
      {"2024-03-01T14:30:00.5Z", at(1'709'303'400, 500'000'000)},
      {"2024-03-01T14:30:00.000001Z", at(1'709'303'400, 1'000)},
      {"2024-03-01T14:30:00.123456789Z", at(1'709'303'400, 123'456'789)},
      {"1970-01-01T00:00:00Z", at(0)},
      {"1969-12-31T23:59:59.999999999Z", at(-1, 999'999'999)},
      {"2024-02-29T00:00:00Z", at(1'709'164'800)},  // leap year
      {"2000-02-29T00:00:00Z", at(951'782'400)},    // divisible by 400
      {"2016-12-31T23:59:60Z", at(1'483'228'800)},  // leap second: next second
      {"2024-01-01T00:00:00+23:59", at(1'704'067'200 - 86'340)},
      // Near the ends of the representable range (int64 nanoseconds).
      {"2262-04-11T23:47:16.854775807Z", UtcDateTime::max()},
      {"1677-09-21T00:12:43.145224192Z", UtcDateTime::min()},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    // Must be an ASSERT: it leaves the test on failure, before the next line dereferences an empty
    // optional.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// The range cases lie one nanosecond beyond the first and last instants accepted above, so they
// pin the exact limits.
TEST(ParseRfc3339, RejectsEveryDeviation) {
  const char* cases[] = {
      "",
      "2024-03-01",
      "2024-03-01T14:30:00",              // no offset
      "2024-03-01T14:30Z",                // no seconds
      "2024-03-01T14:30:00+0100",         // offset without colon
      "2024-03-01T14:30:00+01",           // offset without minutes
      "2024-03-01T14:30:00+24:00",        // offset hour
      "2024-03-01T14:30:00+01:60",        // offset minute
      "2024-03-01T14:30:00.Z",            // empty fraction
      "2024-03-01T14:30:00.1234567891Z",  // ten fraction digits
      "2024-03-01T14:30:00Z ",            // trailing text
      " 2024-03-01T14:30:00Z",            // leading text
      "2024-3-01T14:30:00Z",              // short month
      "24-03-01T14:30:00Z",
      "2024-00-01T14:30:00Z",
      "2024-13-01T14:30:00Z",
      "2024-04-31T14:30:00Z",
      "2023-02-29T14:30:00Z",  // not a leap year
      "1900-02-29T14:30:00Z",  // divisible by 100
      "2024-03-00T14:30:00Z",
      "2024-03-01T24:00:00Z",
      "2024-03-01T14:60:00Z",
      "2024-03-01T14:30:61Z",
      "2024-03-01X14:30:00Z",
      "2024-03-01T14:30:00UTC",
      "+2024-03-01T14:30:00Z",
      "2024-03-01T1a:30:00Z",
      "2024-03-01T14:30:00+01:00Z",
      // Valid RFC 3339 but outside the range the time scale can hold.
      "2262-04-11T23:47:16.854775808Z",
      "1677-09-21T00:12:43.145224191Z",
      "9999-12-31T23:59:59Z",
      "0000-01-01T00:00:00Z",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
  // Never reads beyond the view it was given.
  const std::string longer = "2024-03-01T14:30:00Z";
  // The 19 characters end just before the Z, which still follows in memory; a parser reading past
  // the view would accept the text. The 12 characters end in the middle of the hour.
  EXPECT_FALSE(parse_rfc3339(std::string_view(longer).substr(0, 19)).has_value());
  EXPECT_FALSE(parse_rfc3339(std::string_view(longer).substr(0, 12)).has_value());
}

// The fraction has 3, 6 or 9 digits, the fewest that lose nothing: 120'000 ns needs microseconds
// and gives .000120, while 7 ns needs all nine.
TEST(FormatRfc3339Utc, ShowsTheFractionOnlyWhenNeeded) {
  const struct {
    UtcDateTime time;
    const char* text;
  } cases[] = {
      {at(1'709'303'400), "2024-03-01T14:30:00+00:00"},
      {at(1'709'303'400, 500'000'000), "2024-03-01T14:30:00.500+00:00"},
      {at(1'709'303'400, 120'000), "2024-03-01T14:30:00.000120+00:00"},
      {at(1'709'303'400, 7), "2024-03-01T14:30:00.000000007+00:00"},
      {at(-1, 999'999'999), "1969-12-31T23:59:59.999999999+00:00"},
      {UtcDateTime::max(), "2262-04-11T23:47:16.854775807+00:00"},
      {UtcDateTime::min(), "1677-09-21T00:12:43.145224192+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.time), c.text);
    // Compares the optional itself, so a text that fails to parse counts as unequal and is never
    // dereferenced.
    EXPECT_EQ(parse_rfc3339(c.text), c.time) << "round trip of " << c.text;
  }
}

// Runs each of its tests in the Berlin zone and then restores the earlier TZ. The variable belongs
// to the whole process, so a value left behind would reach later tests. After each change tzset
// makes the C library take up the new zone.
class LocalTime : public ::testing::Test {
 protected:
  // ctest sets TZ=Europe/Berlin; set it here too so the test also runs alone.
  void SetUp() override {
    const char* previous = getenv("TZ");
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    if (previous != nullptr) previous_ = previous;
    // Kept apart from the text, since a TZ that is set but empty differs from one that is not set.
    had_tz_ = previous != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string previous_;
  bool had_tz_ = false;
};

std::string hms(const LocalDateTime& time) {
  // Exactly eight characters, HH:MM:SS, without a terminating zero, so the string below needs an
  // explicit length.
  char out[8];
  format_hms(time, out);
  return std::string(out, 8);
}

TEST_F(LocalTime, ConvertsWithTheZoneRulesOfTheInstant) {
  // 14:30Z in winter is 15:30 in Berlin, in summer 16:30.
  const LocalDateTime winter = to_local(*parse_rfc3339("2024-03-01T14:30:00Z"));
  EXPECT_EQ(winter.utc, at(1'709'303'400));
  EXPECT_EQ(winter.utc_offset_seconds, 3600);
  EXPECT_EQ(hms(winter), "15:30:00");
  const LocalDateTime summer = to_local(*parse_rfc3339("2024-07-01T14:30:59.999Z"));
  EXPECT_EQ(summer.utc_offset_seconds, 7200);
  EXPECT_EQ(hms(summer), "16:30:59");
  // Around midnight the local day differs from the UTC day.
  EXPECT_EQ(hms(to_local(*parse_rfc3339("2024-03-01T23:15:00Z"))), "00:15:00");
  // The ends of the range convert and format without overflow.
  const LocalDateTime last = to_local(UtcDateTime::max());
  // The last instant falls in April, so summer time applies: 23:47:16 plus two hours is 01:47:16
  // on the next day, beyond what UtcDateTime can hold.
  EXPECT_EQ(last.utc_offset_seconds, 7200);
  EXPECT_EQ(hms(last), "01:47:16");
  // Fourteen hours before 00:12:43 is 10:12:43 on the previous day, which lies before the smallest
  // UtcDateTime. Adding the offset in nanoseconds would overflow here.
  EXPECT_EQ(hms(LocalDateTime{UtcDateTime::min(), -50'400}), "10:12:43");
}

TEST(FormatHms, UsesTheStoredOffsetOnly) {
  EXPECT_EQ(hms(LocalDateTime{at(1'709'303'400), 0}), "14:30:00");
  EXPECT_EQ(hms(LocalDateTime{at(1'709'303'400), -5 * 3600}), "09:30:00");
  // Half a second before the epoch must round down to 23:59:59; truncating toward zero would give
  // 00:00:00.
  EXPECT_EQ(hms(LocalDateTime{at(-1, 500'000'000), 0}), "23:59:59");
}

TEST(FormatMonthDayUtc, WritesTheUtcDate) {
  const struct {
    UtcDateTime time;
    const char* text;
  } cases[] = {
      {at(1'709'303'400), "03/01"},  {at(1'709'164'800), "02/29"},  {at(-1), "12/31"},
      {UtcDateTime::max(), "04/11"}, {UtcDateTime::min(), "09/21"},
  };
  for (const auto& c : cases) {
    // Five characters, MM/DD, again without a terminating zero.
    char out[5];
    format_month_day_utc(c.time, out);
    EXPECT_EQ(std::string(out, 5), c.text);
  }
}

}  // namespace
