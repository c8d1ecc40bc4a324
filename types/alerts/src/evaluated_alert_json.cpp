// Reading EvaluatedAlert from JSON: one flat object holding the keys of
// Alert, EnrichedAlert and EvaluatedAlert, with `details` as a union tagged
// by its `type` key.
//
// The tables are templates over how texts are held, so that the owning and
// the viewing form are read by the very same keys, presence rules and
// readers; only the text and list readers differ, and those cut alike.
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

// There is no acceleration_ratio here, unlike in HOD_BREAK, because LodBreak has no member for it;
// a message that carries that key under a LodBreak still decodes and the key is ignored. The two
// timestamps stay nullopt when their keys are absent.
constexpr RecordSpec LOD_BREAK{
    "struct LodBreak", std::to_array({
                           required_field<&LodBreak::previous_lod>("previous_lod"),
                           required_field<&LodBreak::percent_below_lod>("percent_below_lod"),
                           required_field<&LodBreak::break_count>("break_count"),
                           optional_field<&LodBreak::bar_timestamp>("bar_timestamp"),
                           optional_field<&LodBreak::first_break_ts>("first_break_ts"),
                       })};

// Here acceleration_ratio is required, while HOD_BREAK treats the key of the same name as
// optional, so presence rules belong to each variant and cannot be shared by key name. The volumes
// are signed 64-bit, but window_seconds is an unsigned 32-bit member, so -1 or 4294967296 there
// fails the whole message.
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

// A variable template, because the member pointers name BasicTopReversal<Texts> and so differ
// between the owning and the viewing form. Here `tier` is a plain text member: whatever string
// arrives is accepted and not matched against the QualityTier names, unlike `quality_tier` of the
// enriched record.
template <class Texts>
constexpr auto TOP_REVERSAL = RecordSpec{
    "struct TopReversal", std::to_array({
                              required_field<&BasicTopReversal<Texts>::tier>("tier"),
                              required_field<&BasicTopReversal<Texts>::gain_from_recent_low_pct>(
                                  "gain_from_recent_low_pct"),
                              required_field<&BasicTopReversal<Texts>::hod>("hod"),
                              required_field<&BasicTopReversal<Texts>::hod_breaks>("hod_breaks"),
                              required_field<&BasicTopReversal<Texts>::signals>("signals"),
                              optional_field<&BasicTopReversal<Texts>::rsi>("rsi"),
                              required_field<&BasicTopReversal<Texts>::message>("message"),
                          })};

// The record name is the same for both forms, without a hint of Texts, which helps keep their
// error texts identical. A key added here must also exist as a member of BasicBottomReversal,
// since each entry is bound to its member at compile time.
template <class Texts>
constexpr auto BOTTOM_REVERSAL =
    RecordSpec{"struct BottomReversal",
               std::to_array({
                   required_field<&BasicBottomReversal<Texts>::tier>("tier"),
                   required_field<&BasicBottomReversal<Texts>::decline_from_recent_high_pct>(
                       "decline_from_recent_high_pct"),
                   required_field<&BasicBottomReversal<Texts>::lod>("lod"),
                   required_field<&BasicBottomReversal<Texts>::lod_breaks>("lod_breaks"),
                   required_field<&BasicBottomReversal<Texts>::signals>("signals"),
                   optional_field<&BasicBottomReversal<Texts>::rsi>("rsi"),
                   required_field<&BasicBottomReversal<Texts>::message>("message"),
               })};

// Every key of this variant is required, so a squeeze that lacks even one of them, `message`
// included, fails the entire alert and not just its details.
template <class Texts>
constexpr auto SQUEEZE =
    RecordSpec{"struct Squeeze",
               std::to_array({
                   required_field<&BasicSqueeze<Texts>::apex_bars>("apex_bars"),
                   required_field<&BasicSqueeze<Texts>::apex_price>("apex_price"),
                   required_field<&BasicSqueeze<Texts>::high_slope>("high_slope"),
                   required_field<&BasicSqueeze<Texts>::low_slope>("low_slope"),
                   required_field<&BasicSqueeze<Texts>::spread_pct>("spread_pct"),
                   required_field<&BasicSqueeze<Texts>::vwap>("vwap"),
                   required_field<&BasicSqueeze<Texts>::apex_vs_vwap_pct>("apex_vs_vwap_pct"),
                   required_field<&BasicSqueeze<Texts>::candles_analyzed>("candles_analyzed"),
                   required_field<&BasicSqueeze<Texts>::shape>("shape"),
                   required_field<&BasicSqueeze<Texts>::message>("message"),
               })};

// Makes `Variant` the active alternative of `out` and fills it from `object`. FieldTable is a
// reference template parameter, so the table must be a constant with static storage, as the ones
// above are; Details is deduced from `out`.
template <class Variant, const auto& FieldTable, class Details>
bool read_variant(simdjson::dom::object object, Details& out, const json::Path& at,
                  json::DecodeError& error) {
  // emplace drops whatever alternative was held, starts a fresh one with its default values and
  // returns a reference to it, so the fields are written in place with no copy afterwards. If a
  // field fails, `out` is left holding a partly filled variant, which a caller must not use after
  // a false result.
  return json::read_fields(object, FieldTable, out.template emplace<Variant>(), at, error);
}

// `details`: the `type` key (anywhere in the object, exactly once) picks the
// variant, whose table then reads the same object; `type` itself is unknown
// to the variant tables and so ignored by them.
template <class Texts>
bool read_details(simdjson::dom::element value, BasicAlertDetails<Texts>& out, const json::Path& at,
                  json::DecodeError& error) {
  simdjson::dom::object object;
  // A null, a list or a bare string as `details` ends here, before a tag is looked for.
  if (value.get(object) != simdjson::SUCCESS) {
    return json::invalid_type(value, "internally tagged enum AlertDetails", at, error);
  }
  // Being optional, this tells "no `type` key" from "`type` present but null": the first is
  // reported as a missing field, the second reaches read_value as an ordinary value of the wrong
  // type.
  std::optional<simdjson::dom::element> tag;
  // The loop goes on after a match, because only a full pass can find a second `type`; a lookup by
  // key in simdjson's DOM would return the first match and hide the repeat. The DOM object can be
  // walked again, so the variant table later reads it from the start.
  for (const simdjson::dom::key_value_pair member : object) {
    if (member.key != "type") continue;
    if (tag) return json::duplicate_field("type", at, error);
    // Only the element is kept, undecoded. A repeated `type` is therefore reported as a duplicate
    // even when its first value is not a known alert type.
    tag = member.value;
  }
  if (!tag) return json::missing_field("type", at, error);
  // The initial value is only a placeholder: it is used after read_value has succeeded and
  // replaced it.
  AlertType type = AlertType::HodBreak;
  // The child path makes an error point at the tag itself and not at `details` as a whole.
  if (!json::read_value(*tag, type, at.child("type"), error)) return false;
  // A new alert type needs an enumerator, an alternative at the same position in
  // BasicAlertDetails, a field table and a case here. Without a `default`, compilers that warn
  // about unhandled enumerators can point out a forgotten case.
  switch (type) {
    case AlertType::HodBreak:
      return read_variant<HodBreak, HOD_BREAK>(object, out, at, error);
    case AlertType::LodBreak:
      return read_variant<LodBreak, LOD_BREAK>(object, out, at, error);
    case AlertType::VolumeAcceleration:
      return read_variant<VolumeAcceleration, VOLUME_ACCELERATION>(object, out, at, error);
    case AlertType::TopReversal:
      return read_variant<BasicTopReversal<Texts>, TOP_REVERSAL<Texts>>(object, out, at, error);
    case AlertType::BottomReversal:
      return read_variant<BasicBottomReversal<Texts>, BOTTOM_REVERSAL<Texts>>(object, out, at,
                                                                              error);
    case AlertType::Squeeze:
      return read_variant<BasicSqueeze<Texts>, SQUEEZE<Texts>>(object, out, at, error);
  }
  // Each case above returns, so only a value outside the listed enumerators gets here.
  return false;
}

// ---- the three flattened records ----

template <class Texts>
constexpr auto ALERT_FIELDS = std::to_array({
    required_field<&BasicAlert<Texts>::symbol>("symbol"),
    required_field<&BasicAlert<Texts>::timestamp>("timestamp"),
    required_field<&BasicAlert<Texts>::alert_type>("alert_type"),
    required_field<&BasicAlert<Texts>::price>("price"),
    required_field<&BasicAlert<Texts>::volume>("volume"),
    required_field<&BasicAlert<Texts>::volume_ratio>("volume_ratio"),
    required_field<&BasicAlert<Texts>::session>("session"),
    required_field<&BasicAlert<Texts>::details, &read_details<Texts>>("details"),
    optional_field<&BasicAlert<Texts>::data_source>("data_source"),
});

// Only quality_tier is required. For the others an absent key leaves nullopt, which is distinct
// from a value that was sent: has_breaking_news can be unknown, false or true, and
// breaking_news_keywords can be absent or an empty list.
template <class Texts>
constexpr auto ENRICHED_OWN_FIELDS = std::to_array({
    required_field<&BasicEnrichedAlert<Texts>::quality_tier>("quality_tier"),
    optional_field<&BasicEnrichedAlert<Texts>::company_name>("company_name"),
    optional_field<&BasicEnrichedAlert<Texts>::industry>("industry"),
    optional_field<&BasicEnrichedAlert<Texts>::sector>("sector"),
    optional_field<&BasicEnrichedAlert<Texts>::avg_volume>("avg_volume"),
    optional_field<&BasicEnrichedAlert<Texts>::gap_percent>("gap_percent"),
    optional_field<&BasicEnrichedAlert<Texts>::previous_close>("previous_close"),
    optional_field<&BasicEnrichedAlert<Texts>::session_open>("session_open"),
    optional_field<&BasicEnrichedAlert<Texts>::short_percent>("short_percent"),
    optional_field<&BasicEnrichedAlert<Texts>::market_cap>("market_cap"),
    optional_field<&BasicEnrichedAlert<Texts>::country>("country"),
    optional_field<&BasicEnrichedAlert<Texts>::float_shares>("float_shares"),
    optional_field<&BasicEnrichedAlert<Texts>::true_hod>("true_hod"),
    optional_field<&BasicEnrichedAlert<Texts>::watchlist_source>("watchlist_source"),
    optional_field<&BasicEnrichedAlert<Texts>::reverse_split_date>("reverse_split_date"),
    optional_field<&BasicEnrichedAlert<Texts>::is_etf>("is_etf"),
    optional_field<&BasicEnrichedAlert<Texts>::shortable_indicator>("shortable_indicator"),
    optional_field<&BasicEnrichedAlert<Texts>::shortable_shares>("shortable_shares"),
    optional_field<&BasicEnrichedAlert<Texts>::dollar_volume>("dollar_volume"),
    optional_field<&BasicEnrichedAlert<Texts>::has_breaking_news>("has_breaking_news"),
    optional_field<&BasicEnrichedAlert<Texts>::breaking_news_keywords>("breaking_news_keywords"),
    optional_field<&BasicEnrichedAlert<Texts>::news_sentiment>("news_sentiment"),
    optional_field<&BasicEnrichedAlert<Texts>::latest_news_ts>("latest_news_ts"),
    optional_field<&BasicEnrichedAlert<Texts>::news_headline>("news_headline"),
    optional_field<&BasicEnrichedAlert<Texts>::is_contract_news>("is_contract_news"),
    optional_field<&BasicEnrichedAlert<Texts>::subscription_type>("subscription_type"),
});

// flatten redirects the Alert entries into the `alert` member while their keys stay at the same
// JSON level: a top-level "symbol" is stored in alert.symbol, and no "alert" key is expected.
template <class Texts>
constexpr auto ENRICHED_FIELDS =
    json::concat(json::flatten<&BasicEnrichedAlert<Texts>::alert, ALERT_FIELDS<Texts>>(),
                 ENRICHED_OWN_FIELDS<Texts>);

// total_points is the only defaulted entry: without its key the member keeps 0 and the message is
// still accepted. `reasoning` is required, so an alert without reasons must send an empty list.
template <class Texts>
constexpr auto EVALUATED_OWN_FIELDS = std::to_array({
    required_field<&BasicEvaluatedAlert<Texts>::recommendation>("recommendation"),
    required_field<&BasicEvaluatedAlert<Texts>::confidence_score>("confidence_score"),
    defaulted_field<&BasicEvaluatedAlert<Texts>::total_points>("total_points"),
    optional_field<&BasicEvaluatedAlert<Texts>::historical_win_rate>("historical_win_rate"),
    optional_field<&BasicEvaluatedAlert<Texts>::sample_size>("sample_size"),
    required_field<&BasicEvaluatedAlert<Texts>::reasoning>("reasoning"),
    required_field<&BasicEvaluatedAlert<Texts>::evaluation_latency_us>("evaluation_latency_us"),
});

// The flattening nests: ENRICHED_FIELDS already contains the Alert entries, so "symbol" ends up in
// enriched.alert.symbol. All keys must sit in one table, because separate passes over the object
// would each see the keys of the others as unknown.
template <class Texts>
constexpr auto EVALUATED_ALERT = RecordSpec{
    "struct EvaluatedAlert",
    json::concat(json::flatten<&BasicEvaluatedAlert<Texts>::enriched, ENRICHED_FIELDS<Texts>>(),
                 EVALUATED_OWN_FIELDS<Texts>)};

}  // namespace

namespace detail {

zorvane_types_core::DecodeResult<EvaluatedAlert> decode_evaluated_alert(
    std::span<const char> body) {
  // read_evaluated_alert is overloaded for the two forms; the EvaluatedAlert argument fixes the
  // function type expected here and so selects the owning overload.
  return json::decode_document<EvaluatedAlert>(body, &json::read_evaluated_alert);
}

// Takes a plain function pointer and a context so that the header's template can pass any callable
// while the JSON code stays in this source file. `context` is handed back untouched; its real type
// is known only to the lambda that made the call.
zorvane_types_core::DecodeResult<void> decode_evaluated_alert_view(std::span<const char> body,
                                                                   EvaluatedAlertViewUser use,
                                                                   void* context) {
  // The alert and the document it views live in this frame only: the
  // callback is the one place where the views are valid.
  json::Document document;
  EvaluatedAlertView alert;
  // On failure `alert` may be partly filled, so the error is returned before the callback can see
  // it.
  if (json::DecodeError error;
      !json::decode_into(body, document, alert, &json::read_evaluated_alert, error)) {
    return error;
  }
  // Must run before this function returns, while `document` is alive. If the callback throws,
  // unwinding destroys `document` as a normal return would.
  use(context, alert);
  return {};
}

}  // namespace detail
}  // namespace zorvane_types_alerts

namespace zorvane_types_json {

// Defined in the JSON namespace, where the decoders above name it, and placed after the tables
// because it needs EVALUATED_ALERT as a template argument.
bool read_evaluated_alert(simdjson::dom::element value, zorvane_types_alerts::EvaluatedAlert& out,
                          const Path& at, DecodeError& error) {
  using zorvane_types_alerts::OwnedTexts;
  return read_record<zorvane_types_alerts::EVALUATED_ALERT<OwnedTexts>>(value, out, at, error);
}

// The same table template with ViewedTexts. The texts in `out` point into the document that
// `value` belongs to, so `out` must not be used once that document is gone or its parser has
// parsed another message.
bool read_evaluated_alert(simdjson::dom::element value,
                          zorvane_types_alerts::EvaluatedAlertView& out, const Path& at,
                          DecodeError& error) {
  using zorvane_types_alerts::ViewedTexts;
  return read_record<zorvane_types_alerts::EVALUATED_ALERT<ViewedTexts>>(value, out, at, error);
}

}  // namespace zorvane_types_json
