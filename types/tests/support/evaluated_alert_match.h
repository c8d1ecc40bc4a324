// Field-by-field comparison of an owning EvaluatedAlert with a viewing one,
// for checks that both decoders read a message alike. Texts compare as text,
// lists entry by entry, numbers exactly (NaN equal to NaN: both decoders
// read the same bytes).
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_types_alerts/evaluated_alert.h"

namespace zorvane_test {

namespace detail {

// Taking both sides as views lets an owning std::string be compared with a std::string_view
// without a copy. Length counts too, so texts that differ only after an embedded NUL are
// different.
inline bool same(std::string_view owned, std::string_view viewed) {
  return owned == viewed;
}

// Order matters: a list of "a", "b" does not match one of "b", "a". Two empty lists match, because
// the loop never runs.
inline bool same(const std::vector<std::string>& owned,
                 const zorvane_types_core::TextList& viewed) {
  // Comparing sizes first also keeps viewed[i] in range, since the loop is bounded by the owned
  // list alone.
  if (owned.size() != viewed.size()) return false;
  for (std::size_t i = 0; i < owned.size(); ++i) {
    if (owned[i] != viewed[i]) return false;
  }
  return true;
}

// There is no tolerance, so 0.3 and 0.1 + 0.2 count as different, while 0.0 and -0.0 count as
// equal. The second half is needed because NaN never equals itself under ==.
inline bool same(double owned, double viewed) {
  return owned == viewed || (std::isnan(owned) && std::isnan(viewed));
}

// True only for std::optional itself. The generic overload below uses it to step aside, because
// two optionals of the same type would otherwise match both templates and make the call ambiguous.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Integers, enumerations, date-times.
template <class T>
requires(!std::is_floating_point_v<T> && !IsOptional<T>::value) bool same(const T& owned,
                                                                          const T& viewed) {
  // Floating-point types are kept out of this overload so that they reach the double one and its
  // NaN rule. Both sides must have the same type here; a std::string against a std::string_view
  // fails deduction and goes to the text overload.
  return owned == viewed;
}

// The element types may differ, as with an optional string against an optional view. The inner
// call finds overloads for standard and built-in types only if they are declared above this point,
// so a new one for such types belongs before this template.
template <class Owned, class Viewed>
bool same(const std::optional<Owned>& owned, const std::optional<Viewed>& viewed) {
  // An absent value differs from a present one even when that one is zero or empty text.
  if (owned.has_value() != viewed.has_value()) return false;
  // Presence is already known to agree, so testing one side is enough before both are
  // dereferenced. Going through same() rather than the == of std::optional keeps NaN equal to NaN
  // inside an optional.
  return !owned.has_value() || same(*owned, *viewed);
}

// Collects the names of the fields that differ.
class Mismatches {
 public:
  // The two types are deduced separately, so one call form serves every field, and the overloads
  // of same() pick the comparison at compile time. A pair of types with no matching overload does
  // not compile.
  template <class Owned, class Viewed>
  void check(const char* name, const Owned& owned, const Viewed& viewed) {
    // The separator goes in only once a name is present, so differences in price and then volume
    // give "price, volume". Names appear in the order of the checks.
    if (!same(owned, viewed)) text_ += std::string(text_.empty() ? "" : ", ") + name;
  }
  // Moves the text out, which leaves text_ with an unspecified value. Call it once, after the last
  // check.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Compares the variant part of an alert, adding its field names with a "details." prefix to the
// same collector as the rest. It relies on the owning and viewing variants listing corresponding
// alternatives in the same order, because the kind is compared by index.
inline void check_details(Mismatches& m, const zorvane_types_alerts::AlertDetails& owned,
                          const zorvane_types_alerts::AlertDetailsView& viewed) {
  using namespace zorvane_types_alerts;
  // With different alternatives there are no common fields to compare, so only "details.type" is
  // reported. Every std::get on the viewed side below depends on this early return.
  if (owned.index() != viewed.index())
    return m.check("details.type", owned.index(), viewed.index());
  if (const auto* o = std::get_if<HodBreak>(&owned)) {
    // This alternative has the same type in both variants, so no separate view type is named. If
    // the order of the variants ever diverged, std::get would throw std::bad_variant_access
    // instead of comparing unrelated fields.
    const auto& v = std::get<HodBreak>(viewed);
    m.check("details.previous_hod", o->previous_hod, v.previous_hod);
    m.check("details.percent_above_hod", o->percent_above_hod, v.percent_above_hod);
    m.check("details.break_count", o->break_count, v.break_count);
    m.check("details.bar_timestamp", o->bar_timestamp, v.bar_timestamp);
    m.check("details.first_break_ts", o->first_break_ts, v.first_break_ts);
    m.check("details.acceleration_ratio", o->acceleration_ratio, v.acceleration_ratio);
  } else if (const auto* o = std::get_if<LodBreak>(&owned)) {
    const auto& v = std::get<LodBreak>(viewed);
    m.check("details.previous_lod", o->previous_lod, v.previous_lod);
    m.check("details.percent_below_lod", o->percent_below_lod, v.percent_below_lod);
    m.check("details.break_count", o->break_count, v.break_count);
    m.check("details.bar_timestamp", o->bar_timestamp, v.bar_timestamp);
    m.check("details.first_break_ts", o->first_break_ts, v.first_break_ts);
  } else if (const auto* o = std::get_if<VolumeAcceleration>(&owned)) {
    const auto& v = std::get<VolumeAcceleration>(viewed);
    m.check("details.acceleration_ratio", o->acceleration_ratio, v.acceleration_ratio);
    m.check("details.early_volume_avg", o->early_volume_avg, v.early_volume_avg);
    m.check("details.recent_volume_avg", o->recent_volume_avg, v.recent_volume_avg);
    m.check("details.recent_volume_total", o->recent_volume_total, v.recent_volume_total);
    m.check("details.window_seconds", o->window_seconds, v.window_seconds);
    m.check("details.price_change_pct", o->price_change_pct, v.price_change_pct);
    m.check("details.bar_timestamp", o->bar_timestamp, v.bar_timestamp);
  } else if (const auto* o = std::get_if<TopReversal>(&owned)) {
    // From here on the viewed variant holds a type of its own for each alternative, while the
    // member names stay the same on both sides.
    const auto& v = std::get<TopReversalView>(viewed);
    m.check("details.tier", o->tier, v.tier);
    m.check("details.gain_from_recent_low_pct", o->gain_from_recent_low_pct,
            v.gain_from_recent_low_pct);
    m.check("details.hod", o->hod, v.hod);
    m.check("details.hod_breaks", o->hod_breaks, v.hod_breaks);
    m.check("details.signals", o->signals, v.signals);
    m.check("details.rsi", o->rsi, v.rsi);
    m.check("details.message", o->message, v.message);
  } else if (const auto* o = std::get_if<BottomReversal>(&owned)) {
    const auto& v = std::get<BottomReversalView>(viewed);
    m.check("details.tier", o->tier, v.tier);
    m.check("details.decline_from_recent_high_pct", o->decline_from_recent_high_pct,
            v.decline_from_recent_high_pct);
    m.check("details.lod", o->lod, v.lod);
    m.check("details.lod_breaks", o->lod_breaks, v.lod_breaks);
    m.check("details.signals", o->signals, v.signals);
    m.check("details.rsi", o->rsi, v.rsi);
    m.check("details.message", o->message, v.message);
  } else {
    // Reached when none of the earlier alternatives matched. An alternative added to the variants
    // without its own branch would end up here and make std::get throw rather than pass unnoticed.
    // The name o2 is needed because the o of the condition above is still in scope and cannot be
    // declared again in this block.
    const auto& o2 = std::get<Squeeze>(owned);
    const auto& v = std::get<SqueezeView>(viewed);
    m.check("details.apex_bars", o2.apex_bars, v.apex_bars);
    m.check("details.apex_price", o2.apex_price, v.apex_price);
    m.check("details.high_slope", o2.high_slope, v.high_slope);
    m.check("details.low_slope", o2.low_slope, v.low_slope);
    m.check("details.spread_pct", o2.spread_pct, v.spread_pct);
    m.check("details.vwap", o2.vwap, v.vwap);
    m.check("details.apex_vs_vwap_pct", o2.apex_vs_vwap_pct, v.apex_vs_vwap_pct);
    m.check("details.candles_analyzed", o2.candles_analyzed, v.candles_analyzed);
    m.check("details.shape", o2.shape, v.shape);
    m.check("details.message", o2.message, v.message);
  }
}

}  // namespace detail

// The names of the fields in which `owned` and `viewed` differ, comma
// separated; empty when they hold the same alert.
inline std::string evaluated_alert_mismatches(
    const zorvane_types_alerts::EvaluatedAlert& owned,
    const zorvane_types_alerts::EvaluatedAlertView& viewed) {
  // One collector runs through all the nesting levels, from the inner alert to the enriched data
  // to the evaluation. The fields are listed by hand, so a new member is compared only once it has
  // a line here.
  detail::Mismatches m;
  const auto& oa = owned.enriched.alert;
  const auto& va = viewed.enriched.alert;
  m.check("symbol", oa.symbol, va.symbol);
  m.check("timestamp", oa.timestamp, va.timestamp);
  m.check("alert_type", oa.alert_type, va.alert_type);
  m.check("price", oa.price, va.price);
  m.check("volume", oa.volume, va.volume);
  m.check("volume_ratio", oa.volume_ratio, va.volume_ratio);
  m.check("session", oa.session, va.session);
  // Differences in the details land between "session" and "data_source" in the result.
  detail::check_details(m, oa.details, va.details);
  m.check("data_source", oa.data_source, va.data_source);

  const auto& oe = owned.enriched;
  const auto& ve = viewed.enriched;
  m.check("quality_tier", oe.quality_tier, ve.quality_tier);
  m.check("company_name", oe.company_name, ve.company_name);
  m.check("industry", oe.industry, ve.industry);
  m.check("sector", oe.sector, ve.sector);
  m.check("avg_volume", oe.avg_volume, ve.avg_volume);
  m.check("gap_percent", oe.gap_percent, ve.gap_percent);
  m.check("previous_close", oe.previous_close, ve.previous_close);
  m.check("session_open", oe.session_open, ve.session_open);
  m.check("short_percent", oe.short_percent, ve.short_percent);
  m.check("market_cap", oe.market_cap, ve.market_cap);
  m.check("country", oe.country, ve.country);
  m.check("float_shares", oe.float_shares, ve.float_shares);
  m.check("true_hod", oe.true_hod, ve.true_hod);
  m.check("watchlist_source", oe.watchlist_source, ve.watchlist_source);
  m.check("reverse_split_date", oe.reverse_split_date, ve.reverse_split_date);
  m.check("is_etf", oe.is_etf, ve.is_etf);
  m.check("shortable_indicator", oe.shortable_indicator, ve.shortable_indicator);
  m.check("shortable_shares", oe.shortable_shares, ve.shortable_shares);
  m.check("dollar_volume", oe.dollar_volume, ve.dollar_volume);
  m.check("has_breaking_news", oe.has_breaking_news, ve.has_breaking_news);
  m.check("breaking_news_keywords", oe.breaking_news_keywords, ve.breaking_news_keywords);
  m.check("news_sentiment", oe.news_sentiment, ve.news_sentiment);
  m.check("latest_news_ts", oe.latest_news_ts, ve.latest_news_ts);
  m.check("news_headline", oe.news_headline, ve.news_headline);
  m.check("is_contract_news", oe.is_contract_news, ve.is_contract_news);
  m.check("subscription_type", oe.subscription_type, ve.subscription_type);

  // These fields sit on the outermost object, so they are read from the parameters directly.
  m.check("recommendation", owned.recommendation, viewed.recommendation);
  m.check("confidence_score", owned.confidence_score, viewed.confidence_score);
  m.check("total_points", owned.total_points, viewed.total_points);
  m.check("historical_win_rate", owned.historical_win_rate, viewed.historical_win_rate);
  m.check("sample_size", owned.sample_size, viewed.sample_size);
  m.check("reasoning", owned.reasoning, viewed.reasoning);
  m.check("evaluation_latency_us", owned.evaluation_latency_us, viewed.evaluation_latency_us);
  return m.take();
}

}  // namespace zorvane_test
