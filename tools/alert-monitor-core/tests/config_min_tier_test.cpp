#include <gtest/gtest.h>

#include "alert_monitor_core/config.h"

namespace alert_monitor_core::config {
namespace {

using zorvane_types_core::QualityTier;

TEST(ConfigMinQualityTier, UpperCasesAndMatchesExactly) {
  const std::pair<const char*, QualityTier> cases[] = {
      {"A", QualityTier::A},  {"a", QualityTier::A},
      {"B", QualityTier::B},  {"b", QualityTier::B},
      {"C", QualityTier::C},  {"c", QualityTier::C},
      {"", QualityTier::C},   {"a ", QualityTier::C},
      {" B", QualityTier::C}, {"AB", QualityTier::C},
      {"D", QualityTier::C},  {"\xEF\xBD\x81", QualityTier::C},  // fullwidth a
  };
  for (const auto& [text, tier] : cases) {
    Config config;
    config.display.min_tier = text;
    EXPECT_EQ(config.min_quality_tier(), tier) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace alert_monitor_core::config
