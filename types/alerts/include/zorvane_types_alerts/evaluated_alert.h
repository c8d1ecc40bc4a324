// The alert messages that the pipeline publishes: Alert, EnrichedAlert,
// EvaluatedAlert, and the kind-specific AlertDetails.
//
// On the wire the three records are one flat JSON object (the enriched and
// evaluated keys stand beside the base keys); only `details` is nested, as a
// union tagged by its `type` key. The program only reads these messages.
//
// Each record that holds texts comes in two forms, generic over a `Texts`
// traits class that says how texts and lists of texts are held:
//   - the owning form (OwnedTexts: std::string, std::vector<std::string>),
//     named TopReversal ... EvaluatedAlert, holds copies of its texts and is
//     an ordinary value. EvaluatedAlert::from_json_bytes decodes it.
//   - the viewing form (ViewedTexts: std::string_view, TextList), named
//     TopReversalView ... EvaluatedAlertView, holds views into the parsed
//     message and costs no allocation. It is only valid while that parse
//     lives: decode_evaluated_alert_view hands it to a callback and it must
//     not be kept past that call (copy the texts that are to be kept).
// Both forms are read by one set of field tables, so they accept and refuse
// the same messages with the same errors and cut texts and lists alike.
// Records without texts (HodBreak, LodBreak, VolumeAcceleration) are shared.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "zorvane_types_alerts/alert_type.h"
#include "zorvane_types_core/datetime.h"
#include "zorvane_types_core/decode_error.h"
#include "zorvane_types_core/quality_tier.h"
#include "zorvane_types_core/text_list.h"
#include "zorvane_types_core/trading_session.h"

namespace zorvane_types_alerts {

using zorvane_types_core::UtcDateTime;

// Texts held as copies of their own.
struct OwnedTexts {
  using text = std::string;
  using list = std::vector<std::string>;
};

// Texts held as views into storage that someone else keeps alive.
struct ViewedTexts {
  using text = std::string_view;
  using list = zorvane_types_core::TextList;
};

template <class Texts>
struct BasicEvaluatedAlert;

namespace detail {
// The decoder behind EvaluatedAlert::from_json_bytes.
zorvane_types_core::DecodeResult<BasicEvaluatedAlert<OwnedTexts>> decode_evaluated_alert(
    std::span<const char> body);
}  // namespace detail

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

template <class Texts>
struct BasicTopReversal {
  typename Texts::text tier;  // the detector's own grade, not the alert's QualityTier
  double gain_from_recent_low_pct = 0;
  double hod = 0;
  std::uint64_t hod_breaks = 0;
  typename Texts::list signals;
  std::optional<double> rsi;
  typename Texts::text message;
};

template <class Texts>
struct BasicBottomReversal {
  typename Texts::text tier;
  double decline_from_recent_high_pct = 0;
  double lod = 0;
  std::uint64_t lod_breaks = 0;
  typename Texts::list signals;
  std::optional<double> rsi;
  typename Texts::text message;
};

template <class Texts>
struct BasicSqueeze {
  std::uint32_t apex_bars = 0;
  double apex_price = 0;
  double high_slope = 0;
  double low_slope = 0;
  double spread_pct = 0;
  double vwap = 0;
  double apex_vs_vwap_pct = 0;
  std::uint64_t candles_analyzed = 0;
  typename Texts::text shape;
  typename Texts::text message;
};

// Alternatives in AlertType order, so details.index() == AlertType value.
template <class Texts>
using BasicAlertDetails =
    std::variant<HodBreak, LodBreak, VolumeAcceleration, BasicTopReversal<Texts>,
                 BasicBottomReversal<Texts>, BasicSqueeze<Texts>>;

template <class Texts>
struct BasicAlert {
  typename Texts::text symbol;
  UtcDateTime timestamp{};
  AlertType alert_type = AlertType::HodBreak;
  double price = 0;
  std::int64_t volume = 0;
  double volume_ratio = 0;
  zorvane_types_core::TradingSession session = zorvane_types_core::TradingSession::Unknown;
  BasicAlertDetails<Texts> details;
  std::optional<typename Texts::text> data_source;
};

template <class Texts>
struct BasicEnrichedAlert {
  BasicAlert<Texts> alert;
  zorvane_types_core::QualityTier quality_tier = zorvane_types_core::QualityTier::C;
  std::optional<typename Texts::text> company_name;
  std::optional<typename Texts::text> industry;
  std::optional<typename Texts::text> sector;
  std::optional<std::int64_t> avg_volume;
  std::optional<double> gap_percent;
  std::optional<double> previous_close;
  std::optional<double> session_open;
  std::optional<double> short_percent;
  std::optional<double> market_cap;
  std::optional<typename Texts::text> country;
  std::optional<std::int64_t> float_shares;
  std::optional<double> true_hod;
  std::optional<typename Texts::text> watchlist_source;
  std::optional<UtcDateTime> reverse_split_date;
  std::optional<bool> is_etf;
  std::optional<double> shortable_indicator;
  std::optional<std::int64_t> shortable_shares;
  std::optional<double> dollar_volume;
  std::optional<bool> has_breaking_news;
  std::optional<typename Texts::list> breaking_news_keywords;
  std::optional<float> news_sentiment;
  std::optional<UtcDateTime> latest_news_ts;
  std::optional<typename Texts::text> news_headline;
  std::optional<bool> is_contract_news;
  std::optional<typename Texts::text> subscription_type;
};

template <class Texts>
struct BasicEvaluatedAlert {
  BasicEnrichedAlert<Texts> enriched;
  TradeRecommendation recommendation = TradeRecommendation::Caution;
  double confidence_score = 0;
  std::int32_t total_points = 0;  // 0 when the key is absent
  std::optional<double> historical_win_rate;
  std::optional<std::uint32_t> sample_size;
  typename Texts::list reasoning;
  std::uint64_t evaluation_latency_us = 0;

  // Decodes one whole message body: exactly one JSON object in UTF-8, only
  // white space after it. Unknown keys are ignored (also inside `details`);
  // a known key given twice, a missing required key, null where it is not
  // allowed, a wrong type or an out-of-range integer fail the message. A
  // body over 1 MiB fails unread ("message too large: ..."); texts and lists
  // are cut as zorvane_types_core/message_limits.h says.
  // Only the owning form has it: a viewing result would outlive the parse it
  // points into (decode_evaluated_alert_view decodes the viewing form).
  static zorvane_types_core::DecodeResult<BasicEvaluatedAlert> from_json_bytes(
      std::span<const char> body) requires std::same_as<Texts, OwnedTexts> {
    return detail::decode_evaluated_alert(body);
  }
};

using TopReversal = BasicTopReversal<OwnedTexts>;
using BottomReversal = BasicBottomReversal<OwnedTexts>;
using Squeeze = BasicSqueeze<OwnedTexts>;
using AlertDetails = BasicAlertDetails<OwnedTexts>;
using Alert = BasicAlert<OwnedTexts>;
using EnrichedAlert = BasicEnrichedAlert<OwnedTexts>;
using EvaluatedAlert = BasicEvaluatedAlert<OwnedTexts>;

using TopReversalView = BasicTopReversal<ViewedTexts>;
using BottomReversalView = BasicBottomReversal<ViewedTexts>;
using SqueezeView = BasicSqueeze<ViewedTexts>;
using AlertDetailsView = BasicAlertDetails<ViewedTexts>;
using AlertView = BasicAlert<ViewedTexts>;
using EnrichedAlertView = BasicEnrichedAlert<ViewedTexts>;
using EvaluatedAlertView = BasicEvaluatedAlert<ViewedTexts>;

namespace detail {

using EvaluatedAlertViewUser = void (*)(void* context, const EvaluatedAlertView& alert);

zorvane_types_core::DecodeResult<void> decode_evaluated_alert_view(std::span<const char> body,
                                                                   EvaluatedAlertViewUser use,
                                                                   void* context);

}  // namespace detail

// Decodes `body` by the rules of EvaluatedAlert::from_json_bytes (same
// refusals, same error texts, same cuts) and, on success, calls `use` once
// with the alert as views into the parsed body; on failure `use` is not
// called. Returns the decode error, if any.
//
// Lifetime: the alert and every text and list it views are valid only until
// `use` returns; `use` copies what it keeps. Allocates nothing once this
// thread has decoded a message before (its parser is reused), except on
// failure (the error text) or when called from inside another decode of
// this thread (which then needs a parser of its own). Exceptions of `use`
// propagate.
template <class Use>
requires std::invocable<Use&, const EvaluatedAlertView&> zorvane_types_core::DecodeResult<void>
decode_evaluated_alert_view(std::span<const char> body, Use&& use) {
  using Callable = std::remove_reference_t<Use>;
  return detail::decode_evaluated_alert_view(
      body,
      [](void* context, const EvaluatedAlertView& alert) {
        std::invoke(*static_cast<Callable*>(context), alert);
      },
      const_cast<void*>(static_cast<const void*>(std::addressof(use))));
}

}  // namespace zorvane_types_alerts
