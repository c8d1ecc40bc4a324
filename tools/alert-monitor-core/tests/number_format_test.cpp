#include "alert_monitor_core/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace alert_monitor_core::formatter;

TEST(FormatFloat, ShortFormsAndThresholds) {
  const struct {
    std::int64_t count;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1'000, "1K"},
      {1'499, "1K"},
      {1'500, "2K"},
      {2'500, "2K"},  // tie to even
      {999'999, "1000K"},
      {1'000'000, "1.0M"},
      {12'345'678, "12.3M"},
      {999'999'999, "1000.0M"},
      {1'000'000'000, "1.0B"},
      {1'250'000'000, "1.2B"},  // 1.25 is exact: tie to even
      {-5'000, "-5000"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036.9B"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.count), c.text) << c.count;
}

TEST(FormatMarketCap, ShortFormsAndThresholds) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {999.4, "$999"},
      {2.5, "$2"},
      {3.5, "$4"},
      {1'000, "$1K"},
      {999'999, "$1000K"},
      {2'500'000, "$2M"},
      {2'600'000, "$3M"},
      {1'000'000'000, "$1.0B"},
      {45'670'000'000, "$45.7B"},
      {-3'000'000, "$-3000000"},
      {0, "$0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_market_cap(c.value), c.text) << c.value;
}

TEST(FormatMarketCap, NonFiniteValuesDoNotThrow) {
  EXPECT_EQ(format_market_cap(std::numeric_limits<double>::quiet_NaN()), "$nan");
  EXPECT_EQ(format_market_cap(std::numeric_limits<double>::infinity()), "$infB");
}

TEST(FormatVolume, HasNoBillionsStep) {
  const struct {
    std::int64_t volume;
    const char* text;
  } cases[] = {
      {999, "999"},
      {1'000, "1K"},
      {999'999, "1000K"},
      {1'000'000, "1.0M"},
      {2'500'000'000, "2500.0M"},
      {-12, "-12"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_volume(c.volume), c.text) << c.volume;
}

}  // namespace
