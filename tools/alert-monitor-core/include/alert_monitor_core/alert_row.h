// AlertRow: the one record the terminal display draws.
//
// Both alert sources deliver rows: the broker path builds them from evaluated
// alerts (row_builder.h), the WebSocket path reads finished rows from JSON
// (alert_row_json.h). A row owns all its texts and is moved as a whole. Its
// texts and lists come from decoded messages, whose readers cut them
// (zorvane_types_core/message_limits.h), so a row costs a few kilobytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_types_alerts/alert_type.h"
#include "zorvane_types_core/datetime.h"
#include "zorvane_types_core/quality_tier.h"

namespace alert_monitor_core::formatter {

using zorvane_types_alerts::AlertType;
using zorvane_types_alerts::TradeRecommendation;
using zorvane_types_core::LocalDateTime;
using zorvane_types_core::QualityTier;
using zorvane_types_core::UtcDateTime;

struct AlertRow {
  LocalDateTime timestamp{};                   // local time of the alert
  std::optional<LocalDateTime> bar_timestamp;  // local start of the triggering bar
  std::string symbol;
  AlertType alert_type = AlertType::HodBreak;
  char32_t alert_type_code = U'H';  // one character (H, L, V, T, B, S)
  std::string alert_type_display;
  double price = 0;
  double move_amount = 0;
  double move_percent = 0;  // 5.0 means 5 %
  std::int64_t volume = 0;
  std::string volume_display;
  double volume_ratio = 0;
  QualityTier tier = QualityTier::C;
  std::string tier_display;
  std::string details;
  std::optional<std::string> country;
  std::optional<std::string> float_display;
  std::optional<std::int64_t> float_shares;
  std::optional<double> short_percent;
  std::optional<UtcDateTime> reverse_split_date;  // held in UTC
  std::optional<std::string> market_cap_display;
  std::optional<std::string> company_name;
  std::optional<std::string> sector;
  std::optional<std::string> industry;
  std::optional<std::string> data_source;
  TradeRecommendation recommendation = TradeRecommendation::Caution;
  double confidence_score = 0;
  std::optional<double> historical_win_rate;
  std::optional<std::uint32_t> sample_size;
  std::vector<std::string> reasoning;
  std::vector<std::string> reversal_signals;
  std::vector<std::string> breaking_news_keywords;
  bool has_breaking_news = false;
  std::optional<float> news_sentiment;
  std::optional<std::string> latest_news_ts;  // RFC 3339 text
  std::optional<std::string> news_headline;
  std::optional<std::string> subscription_type;
  std::optional<std::uint32_t> break_count;
  std::optional<double> acceleration_ratio;
  std::optional<double> break_velocity;
  std::optional<double> move_from_close;
};

}  // namespace alert_monitor_core::formatter
