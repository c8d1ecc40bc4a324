/*
 * Decodes a JSON alert row into an AlertRow, driven by a compile-time table that ties each JSON
 * key to a member and to the way it is read. Reading goes in two stages: texts first become views
 * into the parsed document and lists are staged in per-thread storage, then the row copies
 * everything into a buffer of its own. Only after that second stage is the row independent of the
 * document and of the next row read on the same thread.
 */
#include "alert_monitor_core/alert_row_json.h"

#include <array>
#include <span>

#include "zorvane_types_json/document.h"
#include "zorvane_types_json/record_reader.h"

namespace alert_monitor_core::formatter {
namespace {

namespace json = zorvane_types_json;
using json::defaulted_field;
using json::optional_field;
using json::required_field;

// The lists of the row being read, as views into the document; the row's
// spans view them until read_alert_row has the row own its texts, which it
// does before another row is read on this thread.
std::array<zorvane_types_core::TextList, 3>& staged_lists() {
  // One set per thread, so threads can decode rows at the same time without a lock.
  thread_local std::array<zorvane_types_core::TextList, 3> lists;
  return lists;
}

// List picks the staging slot: 0 for reasoning, 1 for reversal_signals, 2 for
// breaking_news_keywords. Each list field needs a slot of its own, because two fields sharing one
// would both end up viewing the entries read last. A further list field also needs a larger array.
template <std::size_t List>
bool read_staged_list(simdjson::dom::element value, TextSpan& out, const json::Path& at,
                      zorvane_types_core::DecodeError& error) {
  zorvane_types_core::TextList& staged = staged_lists()[List];
  if (!json::read_value(value, staged, at, error)) return false;
  // Copies no entries: the span views the staged list, whose entries in turn view the document. It
  // is set only after a successful read.
  out = staged;
  return true;
}

// Reads into the row's values, in the order of its fields; the texts are
// views into the document until read_alert_row has the row own them.
constexpr json::RecordSpec ALERT_ROW{
    "struct AlertRow",
    std::to_array({
        required_field<&AlertRow::timestamp>("timestamp"),
        optional_field<&AlertRow::bar_timestamp>("bar_timestamp"),
        required_field<&AlertRow::symbol>("symbol"),
        required_field<&AlertRow::alert_type>("alert_type"),
        required_field<&AlertRow::alert_type_code>("alert_type_code"),
        required_field<&AlertRow::alert_type_display>("alert_type_display"),
        required_field<&AlertRow::price>("price"),
        required_field<&AlertRow::move_amount>("move_amount"),
        required_field<&AlertRow::move_percent>("move_percent"),
        required_field<&AlertRow::volume>("volume"),
        required_field<&AlertRow::volume_display>("volume_display"),
        required_field<&AlertRow::volume_ratio>("volume_ratio"),
        required_field<&AlertRow::tier>("tier"),
        required_field<&AlertRow::tier_display>("tier_display"),
        required_field<&AlertRow::details>("details"),
        optional_field<&AlertRow::country>("country"),
        optional_field<&AlertRow::float_display>("float_display"),
        optional_field<&AlertRow::float_shares>("float_shares"),
        optional_field<&AlertRow::short_percent>("short_percent"),
        optional_field<&AlertRow::reverse_split_date>("reverse_split_date"),
        optional_field<&AlertRow::market_cap_display>("market_cap_display"),
        optional_field<&AlertRow::company_name>("company_name"),
        optional_field<&AlertRow::sector>("sector"),
        optional_field<&AlertRow::industry>("industry"),
        optional_field<&AlertRow::data_source>("data_source"),
        required_field<&AlertRow::recommendation>("recommendation"),
        required_field<&AlertRow::confidence_score>("confidence_score"),
        optional_field<&AlertRow::historical_win_rate>("historical_win_rate"),
        optional_field<&AlertRow::sample_size>("sample_size"),
        required_field<&AlertRow::reasoning, &read_staged_list<0>>("reasoning"),
        defaulted_field<&AlertRow::reversal_signals, &read_staged_list<1>>("reversal_signals"),
        defaulted_field<&AlertRow::breaking_news_keywords, &read_staged_list<2>>(
            "breaking_news_keywords"),
        defaulted_field<&AlertRow::has_breaking_news>("has_breaking_news"),
        optional_field<&AlertRow::news_sentiment>("news_sentiment"),
        optional_field<&AlertRow::latest_news_ts>("latest_news_ts"),
        optional_field<&AlertRow::news_headline>("news_headline"),
        optional_field<&AlertRow::subscription_type>("subscription_type"),
        optional_field<&AlertRow::break_count>("break_count"),
        optional_field<&AlertRow::acceleration_ratio>("acceleration_ratio"),
        optional_field<&AlertRow::break_velocity>("break_velocity"),
        optional_field<&AlertRow::move_from_close>("move_from_close"),
    })};

}  // namespace

// On success the row owns its texts; on failure it is reset to an empty row, so the document has
// to live only for the duration of this call.
bool read_alert_row(simdjson::dom::element value, AlertRow& row, const json::Path& at,
                    zorvane_types_core::DecodeError& error) {
  if (!json::read_record<ALERT_ROW>(value, row, at, error)) {
    row = AlertRow();  // its views would outlive the document
    return false;
  }
  // Ends the dependence on both the document and the staged lists. For a reasoning list of "ab"
  // and "cde", the row's new buffer gets two views and five bytes of text, and the span is pointed
  // at those views.
  row.own_texts();
  return true;
}

// The body is passed on as a span without a copy; the returned row does not refer to it.
zorvane_types_core::DecodeResult<AlertRow> alert_row_from_json(std::string_view body) {
  return json::decode_document<AlertRow>(std::span<const char>(body.data(), body.size()),
                                         &read_alert_row);
}

}  // namespace alert_monitor_core::formatter
