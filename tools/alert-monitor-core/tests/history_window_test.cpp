#include "alert_monitor_core/history_window.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace alert_monitor_core::history {
namespace {

using std::chrono::seconds;

TEST(HistoryWindow, SinceTakesANumberAndAUnitOrZeroAlone) {
  const struct {
    const char* text;
    std::optional<seconds> expected;
  } cases[] = {
      {"0", seconds(0)},
      {"0s", seconds(0)},
      {"90s", seconds(90)},
      {"30m", seconds(1800)},
      {"2h", seconds(7200)},
      {"1D", seconds(86400)},
      {"1d", seconds(86400)},
      {"3660d", MAX_SINCE},
      {"3661d", std::nullopt},  // beyond the bound
      {"99999999999999999999s", std::nullopt},
      {"", std::nullopt},
      {"5", std::nullopt},  // no unit
      {"s", std::nullopt},
      {"1.5h", std::nullopt},
      {"-1h", std::nullopt},
      {"+1h", std::nullopt},
      {"1H", std::nullopt},
      {"1w", std::nullopt},
      {" 1h", std::nullopt},
      {"1h ", std::nullopt},
      {"1h30m", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_since(c.text), c.expected);
  }
}

TEST(HistoryWindow, MaxAgeFollowsTheBrokersSyntax) {
  for (const char* good : {"1D", "7D", "12h", "30m", "45s", "1Y", "6M", "999999999D"}) {
    EXPECT_TRUE(valid_max_age(good)) << good;
  }
  for (const char* bad :
       {"", "0D", "D", "1", "1d", "1H", "1 D", "1.5D", "-1D", "1DD", "1000000000D"}) {
    EXPECT_FALSE(valid_max_age(bad)) << bad;
  }
}

}  // namespace
}  // namespace alert_monitor_core::history
