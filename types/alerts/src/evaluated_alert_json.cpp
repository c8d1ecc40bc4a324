// Reading EvaluatedAlert from JSON: one flat object holding the keys of
// Alert, EnrichedAlert and EvaluatedAlert, with `details` as a union tagged
// by its `type` key.
#include <array>

#include "zorvane_types_alerts/evaluated_alert.h"
#include "zorvane_types_json/document.h"
#include "zorvane_types_json/record_reader.h"
#include "zorvane_types_json/records.h"

namespace zorvane_types_alerts {
namespace {

namespace json = zorvane_types_json;
using json::defaulted_field;
using json::optional_field;
using json::RecordSpec;
using json::required_field;

// ---- details variants ----

constexpr RecordSpec HOD_BREAK{
    "struct HodBreak", std::to_array({
                           required_field<&HodBreak::previous_hod>("previous_hod"),
                           required_field<&HodBreak::percent_above_hod>("percent_above_hod"),
                           required_field<&HodBreak::break_count>("break_count"),
                           optional_field<&HodBreak::bar_timestamp>("bar_timestamp"),
                           optional_field<&HodBreak::first_break_ts>("first_break_ts"),
                           optional_field<&HodBreak::acceleration_ratio>("acceleration_ratio"),
                       })};

constexpr RecordSpec LOD_BREAK{
    "struct LodBreak", std::to_array({
                           required_field<&LodBreak::previous_lod>("previous_lod"),
                           required_field<&LodBreak::percent_below_lod>("percent_below_lod"),
                           required_field<&LodBreak::break_count>("break_count"),
                           optional_field<&LodBreak::bar_timestamp>("bar_timestamp"),
                           optional_field<&LodBreak::first_break_ts>("first_break_ts"),
                       })};

constexpr RecordSpec VOLUME_ACCELERATION{
    "struct VolumeAcceleration",
    std::to_array({
        required_field<&VolumeAcceleration::acceleration_ratio>("acceleration_ratio"),
        required_field<&VolumeAcceleration::early_volume_avg>("early_volume_avg"),
        required_field<&VolumeAcceleration::recent_volume_avg>("recent_volume_avg"),
        required_field<&VolumeAcceleration::recent_volume_total>("recent_volume_total"),
        required_field<&VolumeAcceleration::window_seconds>("window_seconds"),
        optional_field<&VolumeAcceleration::price_change_pct>("price_change_pct"),
        optional_field<&VolumeAcceleration::bar_timestamp>("bar_timestamp"),
    })};

constexpr RecordSpec TOP_REVERSAL{
    "struct TopReversal",
    std::to_array({
        required_field<&TopReversal::tier>("tier"),
        required_field<&TopReversal::gain_from_recent_low_pct>("gain_from_recent_low_pct"),
        required_field<&TopReversal::hod>("hod"),
        required_field<&TopReversal::hod_breaks>("hod_breaks"),
        required_field<&TopReversal::signals>("signals"),
        optional_field<&TopReversal::rsi>("rsi"),
        required_field<&TopReversal::message>("message"),
    })};

constexpr RecordSpec BOTTOM_REVERSAL{
    "struct BottomReversal", std::to_array({
                                 required_field<&BottomReversal::tier>("tier"),
                                 required_field<&BottomReversal::decline_from_recent_high_pct>(
                                     "decline_from_recent_high_pct"),
                                 required_field<&BottomReversal::lod>("lod"),
                                 required_field<&BottomReversal::lod_breaks>("lod_breaks"),
                                 required_field<&BottomReversal::signals>("signals"),
                                 optional_field<&BottomReversal::rsi>("rsi"),
                                 required_field<&BottomReversal::message>("message"),
                             })};

constexpr RecordSpec SQUEEZE{"struct Squeeze",
                             std::to_array({
                                 required_field<&Squeeze::apex_bars>("apex_bars"),
                                 required_field<&Squeeze::apex_price>("apex_price"),
                                 required_field<&Squeeze::high_slope>("high_slope"),
                                 required_field<&Squeeze::low_slope>("low_slope"),
                                 required_field<&Squeeze::spread_pct>("spread_pct"),
                                 required_field<&Squeeze::vwap>("vwap"),
                                 required_field<&Squeeze::apex_vs_vwap_pct>("apex_vs_vwap_pct"),
                                 required_field<&Squeeze::candles_analyzed>("candles_analyzed"),
                                 required_field<&Squeeze::shape>("shape"),
                                 required_field<&Squeeze::message>("message"),
                             })};

template <class Variant, const auto& FieldTable>
bool read_variant(simdjson::dom::object object, AlertDetails& out, const json::Path& at,
                  json::DecodeError& error) {
  return json::read_fields(object, FieldTable, out.emplace<Variant>(), at, error);
}

// `details`: the `type` key (anywhere in the object, exactly once) picks the
// variant, whose table then reads the same object; `type` itself is unknown
// to the variant tables and so ignored by them.
bool read_details(simdjson::dom::element value, AlertDetails& out, const json::Path& at,
                  json::DecodeError& error) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) {
    return json::invalid_type(value, "internally tagged enum AlertDetails", at, error);
  }
  std::optional<simdjson::dom::element> tag;
  for (const simdjson::dom::key_value_pair member : object) {
    if (member.key != "type") continue;
    if (tag) return json::duplicate_field("type", at, error);
    tag = member.value;
  }
  if (!tag) return json::missing_field("type", at, error);
  AlertType type = AlertType::HodBreak;
  if (!json::read_value(*tag, type, at.child("type"), error)) return false;
  switch (type) {
    case AlertType::HodBreak:
      return read_variant<HodBreak, HOD_BREAK>(object, out, at, error);
    case AlertType::LodBreak:
      return read_variant<LodBreak, LOD_BREAK>(object, out, at, error);
    case AlertType::VolumeAcceleration:
      return read_variant<VolumeAcceleration, VOLUME_ACCELERATION>(object, out, at, error);
    case AlertType::TopReversal:
      return read_variant<TopReversal, TOP_REVERSAL>(object, out, at, error);
    case AlertType::BottomReversal:
      return read_variant<BottomReversal, BOTTOM_REVERSAL>(object, out, at, error);
    case AlertType::Squeeze:
      return read_variant<Squeeze, SQUEEZE>(object, out, at, error);
  }
  return false;
}

// ---- the three flattened records ----

constexpr auto ALERT_FIELDS = std::to_array({
    required_field<&Alert::symbol>("symbol"),
    required_field<&Alert::timestamp>("timestamp"),
    required_field<&Alert::alert_type>("alert_type"),
    required_field<&Alert::price>("price"),
    required_field<&Alert::volume>("volume"),
    required_field<&Alert::volume_ratio>("volume_ratio"),
    required_field<&Alert::session>("session"),
    required_field<&Alert::details, &read_details>("details"),
    optional_field<&Alert::data_source>("data_source"),
});

constexpr auto ENRICHED_OWN_FIELDS = std::to_array({
    required_field<&EnrichedAlert::quality_tier>("quality_tier"),
    optional_field<&EnrichedAlert::company_name>("company_name"),
    optional_field<&EnrichedAlert::industry>("industry"),
    optional_field<&EnrichedAlert::sector>("sector"),
    optional_field<&EnrichedAlert::avg_volume>("avg_volume"),
    optional_field<&EnrichedAlert::gap_percent>("gap_percent"),
    optional_field<&EnrichedAlert::previous_close>("previous_close"),
    optional_field<&EnrichedAlert::session_open>("session_open"),
    optional_field<&EnrichedAlert::short_percent>("short_percent"),
    optional_field<&EnrichedAlert::market_cap>("market_cap"),
    optional_field<&EnrichedAlert::country>("country"),
    optional_field<&EnrichedAlert::float_shares>("float_shares"),
    optional_field<&EnrichedAlert::true_hod>("true_hod"),
    optional_field<&EnrichedAlert::watchlist_source>("watchlist_source"),
    optional_field<&EnrichedAlert::reverse_split_date>("reverse_split_date"),
    optional_field<&EnrichedAlert::is_etf>("is_etf"),
    optional_field<&EnrichedAlert::shortable_indicator>("shortable_indicator"),
    optional_field<&EnrichedAlert::shortable_shares>("shortable_shares"),
    optional_field<&EnrichedAlert::dollar_volume>("dollar_volume"),
    optional_field<&EnrichedAlert::has_breaking_news>("has_breaking_news"),
    optional_field<&EnrichedAlert::breaking_news_keywords>("breaking_news_keywords"),
    optional_field<&EnrichedAlert::news_sentiment>("news_sentiment"),
    optional_field<&EnrichedAlert::latest_news_ts>("latest_news_ts"),
    optional_field<&EnrichedAlert::news_headline>("news_headline"),
    optional_field<&EnrichedAlert::is_contract_news>("is_contract_news"),
    optional_field<&EnrichedAlert::subscription_type>("subscription_type"),
});

constexpr auto ENRICHED_FIELDS =
    json::concat(json::flatten<&EnrichedAlert::alert, ALERT_FIELDS>(), ENRICHED_OWN_FIELDS);

constexpr auto EVALUATED_OWN_FIELDS = std::to_array({
    required_field<&EvaluatedAlert::recommendation>("recommendation"),
    required_field<&EvaluatedAlert::confidence_score>("confidence_score"),
    defaulted_field<&EvaluatedAlert::total_points>("total_points"),
    optional_field<&EvaluatedAlert::historical_win_rate>("historical_win_rate"),
    optional_field<&EvaluatedAlert::sample_size>("sample_size"),
    required_field<&EvaluatedAlert::reasoning>("reasoning"),
    required_field<&EvaluatedAlert::evaluation_latency_us>("evaluation_latency_us"),
});

constexpr RecordSpec EVALUATED_ALERT{
    "struct EvaluatedAlert",
    json::concat(json::flatten<&EvaluatedAlert::enriched, ENRICHED_FIELDS>(),
                 EVALUATED_OWN_FIELDS)};

}  // namespace

zorvane_types_core::DecodeResult<EvaluatedAlert> EvaluatedAlert::from_json_bytes(
    std::span<const char> body) {
  return json::decode_document<EvaluatedAlert>(body, &json::read_evaluated_alert);
}

}  // namespace zorvane_types_alerts

namespace zorvane_types_json {

bool read_evaluated_alert(simdjson::dom::element value, zorvane_types_alerts::EvaluatedAlert& out,
                          const Path& at, DecodeError& error) {
  return read_record<zorvane_types_alerts::EVALUATED_ALERT>(value, out, at, error);
}

}  // namespace zorvane_types_json
