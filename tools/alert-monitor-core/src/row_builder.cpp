#include "alert_monitor_core/row_builder.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "alert_monitor_core/number_format.h"

namespace alert_monitor_core::formatter {
namespace {

namespace alerts = zorvane_types_alerts;
using zorvane_types_core::to_local;

// A member of a message given as `Message&&` (an rvalue, moved from) or
// `const Message&` (copied from): what the row takes of it.
template <class Message, class Member>
decltype(auto) take(Member& member) noexcept {
  if constexpr (std::is_const_v<std::remove_reference_t<Message>>) {
    return static_cast<const Member&>(member);
  } else {
    return std::move(member);
  }
}

struct TypeText {
  std::string_view display;
  char32_t code;
};

// Indexed by AlertType.
constexpr std::array<TypeText, 6> TYPE_TEXTS = {{
    {"HOD Break", U'H'},
    {"LOD Break", U'L'},
    {"Volume Accel", U'V'},
    {"Top Reversal", U'T'},
    {"Bottom Reversal", U'B'},
    {"Squeeze", U'S'},
}};

std::string level_text(double level) {
  return fmt::format(FMT_COMPILE("Lvl: ${:.2f}"), level);
}

std::string signals_text(std::size_t count) {
  return fmt::format(FMT_COMPILE("{} signals"), count);
}

// Breaks per minute since the first break, counted in whole seconds (the
// fraction dropped towards zero). Absent for a single break, without a first
// break time, or when less than a second lies between the first break and
// the alert (or the first break comes after it).
std::optional<double> break_velocity(const alerts::HodBreak& hod,
                                     zorvane_types_core::UtcDateTime alert_time) {
  if (hod.break_count <= 1 || !hod.first_break_ts) return std::nullopt;
  // Two far-apart instants can differ by more than 64-bit nanoseconds hold.
  const __int128 nanoseconds = static_cast<__int128>(alert_time.time_since_epoch().count()) -
                               hod.first_break_ts->time_since_epoch().count();
  const auto whole_seconds = static_cast<std::int64_t>(nanoseconds / 1'000'000'000);
  const double minutes = static_cast<double>(whole_seconds) / 60.0;
  if (!(minutes > 0)) return std::nullopt;
  return static_cast<double>(hod.break_count) / minutes;
}

// The fields that depend on the kind of details.
template <class Enriched>
void apply_details(AlertRow& row, Enriched& enriched) {
  const alerts::Alert& alert = enriched.alert;
  const double price = alert.price;

  if (const auto* hod = std::get_if<alerts::HodBreak>(&alert.details)) {
    row.move_amount = price - hod->previous_hod;
    row.move_percent = hod->percent_above_hod;
    row.details = level_text(hod->previous_hod);
    if (hod->bar_timestamp) row.bar_timestamp = to_local(*hod->bar_timestamp);
    row.break_count = hod->break_count;
    row.acceleration_ratio = hod->acceleration_ratio;
    row.break_velocity = break_velocity(*hod, alert.timestamp);
    if (enriched.previous_close && *enriched.previous_close > 0) {
      const double close = *enriched.previous_close;
      row.move_from_close = (price - close) / close * 100.0;
    }
  } else if (const auto* lod = std::get_if<alerts::LodBreak>(&alert.details)) {
    row.move_amount = price - lod->previous_lod;
    row.move_percent = -lod->percent_below_lod;
    row.details = level_text(lod->previous_lod);
    if (lod->bar_timestamp) row.bar_timestamp = to_local(*lod->bar_timestamp);
  } else if (const auto* accel = std::get_if<alerts::VolumeAcceleration>(&alert.details)) {
    row.move_amount = 0.0;
    row.move_percent = accel->price_change_pct.value_or(0.0);
    row.details = fmt::format(FMT_COMPILE("{:.1f}x accel"), accel->acceleration_ratio);
    if (accel->bar_timestamp) row.bar_timestamp = to_local(*accel->bar_timestamp);
  } else if (auto* top = std::get_if<alerts::TopReversal>(&enriched.alert.details)) {
    row.move_amount = price - top->hod;
    row.move_percent = top->gain_from_recent_low_pct;
    row.details = signals_text(top->signals.size());
    row.reversal_signals = take<Enriched>(top->signals);
  } else if (auto* bottom = std::get_if<alerts::BottomReversal>(&enriched.alert.details)) {
    // The mirror image of a top reversal: lod - price, not price - lod.
    row.move_amount = bottom->lod - price;
    row.move_percent = -bottom->decline_from_recent_high_pct;
    row.details = signals_text(bottom->signals.size());
    row.reversal_signals = take<Enriched>(bottom->signals);
  } else if (const auto* squeeze = std::get_if<alerts::Squeeze>(&alert.details)) {
    row.move_amount = squeeze->apex_price - price;
    row.move_percent = squeeze->apex_vs_vwap_pct;
    row.details = fmt::format(FMT_COMPILE("apex {}b, {:.1f}% spread"), squeeze->apex_bars,
                              squeeze->spread_pct);
  }
}

// Shared by the copying and the moving forms: Enriched is
// `const EnrichedAlert` or `EnrichedAlert`.
template <class Enriched>
AlertRow build_row(Enriched& enriched) {
  auto& alert = enriched.alert;
  AlertRow row;

  row.timestamp = to_local(alert.timestamp);
  row.symbol = take<Enriched>(alert.symbol);
  row.alert_type = alert.alert_type;
  const auto type_index = static_cast<std::size_t>(alert.alert_type);
  if (type_index < TYPE_TEXTS.size()) {
    row.alert_type_code = TYPE_TEXTS[type_index].code;
    row.alert_type_display = TYPE_TEXTS[type_index].display;
  }
  row.price = alert.price;
  row.volume = alert.volume;
  row.volume_display = format_volume(alert.volume);
  row.volume_ratio = alert.volume_ratio;
  row.tier = enriched.quality_tier;
  row.tier_display = zorvane_types_core::wire_name(enriched.quality_tier);

  apply_details(row, enriched);

  row.country = take<Enriched>(enriched.country);
  if (enriched.float_shares) {
    row.float_display = format_float(*enriched.float_shares);
    if (enriched.short_percent) {
      fmt::format_to(std::back_inserter(*row.float_display), FMT_COMPILE("({:.0f}%)"),
                     *enriched.short_percent);
    }
  }
  row.float_shares = enriched.float_shares;
  row.short_percent = enriched.short_percent;
  row.reverse_split_date = enriched.reverse_split_date;
  if (enriched.market_cap) row.market_cap_display = format_market_cap(*enriched.market_cap);
  row.company_name = take<Enriched>(enriched.company_name);
  row.sector = take<Enriched>(enriched.sector);
  row.industry = take<Enriched>(enriched.industry);
  row.data_source = take<Enriched>(alert.data_source);

  // Evaluation placeholders; from_evaluated fills them in.
  row.recommendation = alerts::TradeRecommendation::Caution;
  row.confidence_score = 0.0;

  if (enriched.breaking_news_keywords)
    row.breaking_news_keywords = take<Enriched>(*enriched.breaking_news_keywords);
  row.has_breaking_news = enriched.has_breaking_news.value_or(false);
  row.news_sentiment = enriched.news_sentiment;
  if (enriched.latest_news_ts) {
    row.latest_news_ts = zorvane_types_core::format_rfc3339_utc(*enriched.latest_news_ts);
  }
  row.news_headline = take<Enriched>(enriched.news_headline);
  row.subscription_type = take<Enriched>(enriched.subscription_type);
  return row;
}

// The evaluation's part, for either form.
template <class Evaluated>
AlertRow build_evaluated_row(Evaluated& evaluated) {
  AlertRow row = build_row(evaluated.enriched);
  row.recommendation = evaluated.recommendation;
  row.confidence_score = evaluated.confidence_score;
  row.historical_win_rate = evaluated.historical_win_rate;
  row.sample_size = evaluated.sample_size;
  row.reasoning = take<Evaluated>(evaluated.reasoning);
  return row;
}

}  // namespace

AlertRow from_enriched(const alerts::EnrichedAlert& enriched) {
  return build_row(enriched);
}

AlertRow from_evaluated(const alerts::EvaluatedAlert& evaluated) {
  return build_evaluated_row(evaluated);
}

AlertRow from_evaluated(alerts::EvaluatedAlert&& evaluated) {
  return build_evaluated_row(evaluated);
}

}  // namespace alert_monitor_core::formatter
