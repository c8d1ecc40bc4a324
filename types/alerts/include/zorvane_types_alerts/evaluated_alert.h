// The alert messages that the pipeline publishes: Alert, EnrichedAlert,
// EvaluatedAlert, and the kind-specific AlertDetails.
//
// On the wire the three records are one flat JSON object (the enriched and
// evaluated keys stand beside the base keys); only `details` is nested, as a
// union tagged by its `type` key. The program only reads these messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zorvane_types_alerts/alert_type.h"
#include "zorvane_types_core/datetime.h"
#include "zorvane_types_core/decode_error.h"
#include "zorvane_types_core/quality_tier.h"
#include "zorvane_types_core/trading_session.h"

namespace zorvane_types_alerts {

using zorvane_types_core::UtcDateTime;

struct HodBreak {
  double previous_hod = 0;
  double percent_above_hod = 0;
  std::uint32_t break_count = 0;
  std::optional<UtcDateTime> bar_timestamp;
  std::optional<UtcDateTime> first_break_ts;
  std::optional<double> acceleration_ratio;
};

struct LodBreak {
  double previous_lod = 0;
  double percent_below_lod = 0;
  std::uint32_t break_count = 0;
  std::optional<UtcDateTime> bar_timestamp;
  std::optional<UtcDateTime> first_break_ts;
};

struct VolumeAcceleration {
  double acceleration_ratio = 0;
  std::int64_t early_volume_avg = 0;
  std::int64_t recent_volume_avg = 0;
  std::int64_t recent_volume_total = 0;
  std::uint32_t window_seconds = 0;
  std::optional<double> price_change_pct;
  std::optional<UtcDateTime> bar_timestamp;
};

struct TopReversal {
  std::string tier;  // the detector's own grade, not the alert's QualityTier
  double gain_from_recent_low_pct = 0;
  double hod = 0;
  std::uint64_t hod_breaks = 0;
  std::vector<std::string> signals;
  std::optional<double> rsi;
  std::string message;
};

struct BottomReversal {
  std::string tier;
  double decline_from_recent_high_pct = 0;
  double lod = 0;
  std::uint64_t lod_breaks = 0;
  std::vector<std::string> signals;
  std::optional<double> rsi;
  std::string message;
};

struct Squeeze {
  std::uint32_t apex_bars = 0;
  double apex_price = 0;
  double high_slope = 0;
  double low_slope = 0;
  double spread_pct = 0;
  double vwap = 0;
  double apex_vs_vwap_pct = 0;
  std::uint64_t candles_analyzed = 0;
  std::string shape;
  std::string message;
};

// Alternatives in AlertType order, so details.index() == AlertType value.
using AlertDetails =
    std::variant<HodBreak, LodBreak, VolumeAcceleration, TopReversal, BottomReversal, Squeeze>;

struct Alert {
  std::string symbol;
  UtcDateTime timestamp{};
  AlertType alert_type = AlertType::HodBreak;
  double price = 0;
  std::int64_t volume = 0;
  double volume_ratio = 0;
  zorvane_types_core::TradingSession session = zorvane_types_core::TradingSession::Unknown;
  AlertDetails details;
  std::optional<std::string> data_source;
};

struct EnrichedAlert {
  Alert alert;
  zorvane_types_core::QualityTier quality_tier = zorvane_types_core::QualityTier::C;
  std::optional<std::string> company_name;
  std::optional<std::string> industry;
  std::optional<std::string> sector;
  std::optional<std::int64_t> avg_volume;
  std::optional<double> gap_percent;
  std::optional<double> previous_close;
  std::optional<double> session_open;
  std::optional<double> short_percent;
  std::optional<double> market_cap;
  std::optional<std::string> country;
  std::optional<std::int64_t> float_shares;
  std::optional<double> true_hod;
  std::optional<std::string> watchlist_source;
  std::optional<UtcDateTime> reverse_split_date;
  std::optional<bool> is_etf;
  std::optional<double> shortable_indicator;
  std::optional<std::int64_t> shortable_shares;
  std::optional<double> dollar_volume;
  std::optional<bool> has_breaking_news;
  std::optional<std::vector<std::string>> breaking_news_keywords;
  std::optional<float> news_sentiment;
  std::optional<UtcDateTime> latest_news_ts;
  std::optional<std::string> news_headline;
  std::optional<bool> is_contract_news;
  std::optional<std::string> subscription_type;
};

struct EvaluatedAlert {
  EnrichedAlert enriched;
  TradeRecommendation recommendation = TradeRecommendation::Caution;
  double confidence_score = 0;
  std::int32_t total_points = 0;  // 0 when the key is absent
  std::optional<double> historical_win_rate;
  std::optional<std::uint32_t> sample_size;
  std::vector<std::string> reasoning;
  std::uint64_t evaluation_latency_us = 0;

  // Decodes one whole message body: exactly one JSON object in UTF-8, only
  // white space after it. Unknown keys are ignored (also inside `details`);
  // a known key given twice, a missing required key, null where it is not
  // allowed, a wrong type or an out-of-range integer fail the message. A
  // body over 1 MiB fails unread ("message too large: ..."); texts and lists
  // are cut as zorvane_types_core/message_limits.h says.
  static zorvane_types_core::DecodeResult<EvaluatedAlert> from_json_bytes(
      std::span<const char> body);
};

}  // namespace zorvane_types_alerts
