/*
 * Turns an enriched or evaluated alert into an AlertRow for display. fill_row sets the fields
 * common to all alerts and calls apply_details for those that depend on the kind of alert;
 * fill_evaluated_row then adds the evaluation. While the row is being filled, its texts are views
 * into the message, into literals or into a local TextScratch. own_texts must therefore run before
 * that scratch goes out of scope.
 */
#include "alert_monitor_core/row_builder.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "alert_monitor_core/number_format.h"
#include "text_scratch.h"

namespace alert_monitor_core::formatter {
namespace {

namespace alerts = zorvane_types_alerts;
using zorvane_types_core::to_local;

// A list of the message as the row views it until it owns its texts: the
// viewing form's list itself, or the owning form's texts viewed from a list
// of the scratch.
void view_list(TextSpan& out, const TextList& texts, TextScratch&) {
  out = texts;
}
void view_list(TextSpan& out, const std::vector<std::string>& texts, TextScratch& scratch) {
  TextList& views = scratch.list();
  // The span is taken only after the last push_back, so it covers the full list and no growth can
  // leave it pointing at moved elements.
  for (const std::string& text : texts) views.push_back(text);
  out = views;
}

// display views a string literal, so it needs no place in the scratch.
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

std::string_view level_text(TextScratch& scratch, double level) {
  // A level of 12.5 reads "Lvl: $12.50".
  return scratch.format(FMT_COMPILE("Lvl: ${:.2f}"), level);
}

std::string_view signals_text(TextScratch& scratch, std::size_t count) {
  return scratch.format(FMT_COMPILE("{} signals"), count);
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
  // Six breaks with 90.9 s since the first count as 90 whole seconds, or 1.5 minutes, which gives
  // 4.0 breaks per minute.
  const double minutes = static_cast<double>(whole_seconds) / 60.0;
  if (!(minutes > 0)) return std::nullopt;
  return static_cast<double>(hod.break_count) / minutes;
}

// The fields that depend on the kind of details.
template <class Texts>
void apply_details(AlertRow& row, const alerts::BasicEnrichedAlert<Texts>& enriched,
                   TextScratch& scratch) {
  const alerts::BasicAlert<Texts>& alert = enriched.alert;
  const double price = alert.price;

  // The details hold one alternative, so at most one branch runs. Row fields that the branch does
  // not set keep the values AlertRow starts with.
  if (const auto* hod = std::get_if<alerts::HodBreak>(&alert.details)) {
    row.move_amount = price - hod->previous_hod;
    row.move_percent = hod->percent_above_hod;
    row.details = level_text(scratch, hod->previous_hod);
    if (hod->bar_timestamp) row.bar_timestamp = to_local(*hod->bar_timestamp);
    row.break_count = hod->break_count;
    row.acceleration_ratio = hod->acceleration_ratio;
    row.break_velocity = break_velocity(*hod, alert.timestamp);
    // The close is a divisor, so a missing, zero or negative one leaves move_from_close unset. A
    // close of 8.00 and a price of 10.00 give 25.0.
    if (enriched.previous_close && *enriched.previous_close > 0) {
      const double close = *enriched.previous_close;
      row.move_from_close = (price - close) / close * 100.0;
    }
  } else if (const auto* lod = std::get_if<alerts::LodBreak>(&alert.details)) {
    row.move_amount = price - lod->previous_lod;
    // The message gives the distance below the low as its own figure; negating it gives the
    // percentage the same sign as move_amount. A price of 4.80 under a low of 5.00 gives an amount
    // of -0.20.
    row.move_percent = -lod->percent_below_lod;
    row.details = level_text(scratch, lod->previous_lod);
    if (lod->bar_timestamp) row.bar_timestamp = to_local(*lod->bar_timestamp);
  } else if (const auto* accel = std::get_if<alerts::VolumeAcceleration>(&alert.details)) {
    // There is no reference level to measure from here, so the amount is zero, and a missing price
    // change also reads as zero.
    row.move_amount = 0.0;
    row.move_percent = accel->price_change_pct.value_or(0.0);
    row.details = scratch.format(FMT_COMPILE("{:.1f}x accel"), accel->acceleration_ratio);
    if (accel->bar_timestamp) row.bar_timestamp = to_local(*accel->bar_timestamp);
  } else if (const auto* top = std::get_if<alerts::BasicTopReversal<Texts>>(&alert.details)) {
    // A price of 9.50 after a high of 10.00 gives -0.50: the fall from the high shows as negative.
    row.move_amount = price - top->hod;
    row.move_percent = top->gain_from_recent_low_pct;
    row.details = signals_text(scratch, top->signals.size());
    view_list(row.reversal_signals, top->signals, scratch);
  } else if (const auto* bottom = std::get_if<alerts::BasicBottomReversal<Texts>>(&alert.details)) {
    // The mirror image of a top reversal: lod - price, not price - lod.
    row.move_amount = bottom->lod - price;
    // Negated like the amount above is reversed: a price of 4.20 after a low of 4.00 gives an
    // amount of -0.20, although the price has risen.
    row.move_percent = -bottom->decline_from_recent_high_pct;
    row.details = signals_text(scratch, bottom->signals.size());
    view_list(row.reversal_signals, bottom->signals, scratch);
  } else if (const auto* squeeze = std::get_if<alerts::BasicSqueeze<Texts>>(&alert.details)) {
    // Measured from the price to the apex, so a price still below the apex gives a positive
    // amount: 10.00 - 9.75 = 0.25.
    row.move_amount = squeeze->apex_price - price;
    row.move_percent = squeeze->apex_vs_vwap_pct;
    row.details = scratch.format(FMT_COMPILE("apex {}b, {:.1f}% spread"), squeeze->apex_bars,
                                 squeeze->spread_pct);
  }
}

// The row's values, viewing the message's texts and those in `scratch`.
template <class Enriched>
void fill_row(AlertRow& row, const Enriched& enriched, TextScratch& scratch) {
  const auto& alert = enriched.alert;

  row.timestamp = to_local(alert.timestamp);
  row.symbol = alert.symbol;
  row.alert_type = alert.alert_type;
  const auto type_index = static_cast<std::size_t>(alert.alert_type);
  // TYPE_TEXTS must keep the order of AlertType. A value beyond the table leaves both the code and
  // the display text as they were.
  if (type_index < TYPE_TEXTS.size()) {
    row.alert_type_code = TYPE_TEXTS[type_index].code;
    row.alert_type_display = TYPE_TEXTS[type_index].display;
  }
  row.price = alert.price;
  row.volume = alert.volume;
  // The row only views its texts at this stage, so a freshly formatted one has to be kept in the
  // scratch.
  row.volume_display = scratch.keep(format_volume(alert.volume));
  row.volume_ratio = alert.volume_ratio;
  row.tier = enriched.quality_tier;
  row.tier_display = zorvane_types_core::wire_name(enriched.quality_tier);

  apply_details(row, enriched, scratch);

  row.country = enriched.country;
  // The short percentage appears only beside a float: 12.3 adds "(12%)" to the float's text.
  // Without a float the display stays unset, though the raw percentage is still passed on below.
  if (enriched.float_shares) {
    if (enriched.short_percent) {
      row.float_display =
          scratch.format(FMT_COMPILE("{}({:.0f}%)"), format_float(*enriched.float_shares),
                         *enriched.short_percent);
    } else {
      row.float_display = scratch.keep(format_float(*enriched.float_shares));
    }
  }
  row.float_shares = enriched.float_shares;
  row.short_percent = enriched.short_percent;
  row.reverse_split_date = enriched.reverse_split_date;
  if (enriched.market_cap) {
    row.market_cap_display = scratch.keep(format_market_cap(*enriched.market_cap));
  }
  row.company_name = enriched.company_name;
  row.sector = enriched.sector;
  row.industry = enriched.industry;
  row.data_source = alert.data_source;

  // Evaluation placeholders; from_evaluated fills them in.
  row.recommendation = alerts::TradeRecommendation::Caution;
  row.confidence_score = 0.0;

  if (enriched.breaking_news_keywords) {
    view_list(row.breaking_news_keywords, *enriched.breaking_news_keywords, scratch);
  }
  // The row makes no difference between news that is absent and a flag the message leaves out.
  row.has_breaking_news = enriched.has_breaking_news.value_or(false);
  row.news_sentiment = enriched.news_sentiment;
  if (enriched.latest_news_ts) {
    // This buffer ends with the block, so the formatted time goes into the scratch before the row
    // refers to it.
    zorvane_types_core::Rfc3339Text text;
    row.latest_news_ts =
        scratch.keep(zorvane_types_core::format_rfc3339_utc(*enriched.latest_news_ts, text));
  }
  row.news_headline = enriched.news_headline;
  row.subscription_type = enriched.subscription_type;
}

template <class Evaluated>
void fill_evaluated_row(AlertRow& row, const Evaluated& evaluated, TextScratch& scratch) {
  // Must come first: fill_row writes placeholders into recommendation and confidence_score, which
  // would overwrite the real values if it ran later.
  fill_row(row, evaluated.enriched, scratch);
  row.recommendation = evaluated.recommendation;
  row.confidence_score = evaluated.confidence_score;
  row.historical_win_rate = evaluated.historical_win_rate;
  row.sample_size = evaluated.sample_size;
  view_list(row.reasoning, evaluated.reasoning, scratch);
}

// Either form of the message: the row, owning its texts.
template <class Evaluated>
AlertRow evaluated_row(const Evaluated& evaluated) {
  AlertRow row;
  TextScratch scratch;
  fill_evaluated_row(row, evaluated, scratch);
  // Has to run while both the scratch and the message are alive, since the row still views them.
  row.own_texts();
  return row;
}

}  // namespace

AlertRow from_enriched(const alerts::EnrichedAlert& enriched) {
  AlertRow row;
  TextScratch scratch;
  fill_row(row, enriched, scratch);
  row.own_texts();
  return row;
}

AlertRow from_evaluated(const alerts::EvaluatedAlert& evaluated) {
  return evaluated_row(evaluated);
}

// The viewing form goes through the same template; only the choice of view_list overload and the
// text types differ.
AlertRow from_evaluated(const alerts::EvaluatedAlertView& evaluated) {
  return evaluated_row(evaluated);
}

}  // namespace alert_monitor_core::formatter
