// AlertRow: the one record the terminal display draws.
//
// Both alert sources deliver rows: the broker path builds them from evaluated
// alerts (row_builder.h), the WebSocket path reads finished rows from JSON
// (alert_row_json.h). Its texts and lists come from decoded messages, whose
// readers cut them (zorvane_types_core/message_limits.h), so a row costs a
// few kilobytes.
//
// A row holds its texts as views, and all of them in one buffer of its own:
// building a row costs one allocation, however many texts it has. Its lists
// are spans of views, whose views the buffer holds too, so a row stays small
// whatever its lists may hold. Whoever sets a text field or a list points it
// at texts that live elsewhere (a parsed document, a formatted number, a
// TextList, a literal), then calls own_texts() before they go away; from
// then on the row depends on nothing else. Copies own their texts; a move
// takes the buffer along, so the views stay valid.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "zorvane_types_alerts/alert_type.h"
#include "zorvane_types_core/datetime.h"
#include "zorvane_types_core/quality_tier.h"
#include "zorvane_types_core/text_list.h"

namespace alert_monitor_core::formatter {

using zorvane_types_alerts::AlertType;
using zorvane_types_alerts::TradeRecommendation;
using zorvane_types_core::LocalDateTime;
using zorvane_types_core::QualityTier;
using zorvane_types_core::TextList;
using zorvane_types_core::TextSpan;
using zorvane_types_core::UtcDateTime;

// The row's values. Kept apart from the storage so that copying them stays
// one generated operation.
struct AlertRowFields {
  LocalDateTime timestamp{};                   // local time of the alert
  std::optional<LocalDateTime> bar_timestamp;  // local start of the triggering bar
  std::string_view symbol;
  AlertType alert_type = AlertType::HodBreak;
  char32_t alert_type_code = U'H';  // one character (H, L, V, T, B, S)
  std::string_view alert_type_display;
  double price = 0;
  double move_amount = 0;
  double move_percent = 0;  // 5.0 means 5 %
  std::int64_t volume = 0;
  std::string_view volume_display;
  double volume_ratio = 0;
  QualityTier tier = QualityTier::C;
  std::string_view tier_display;
  std::string_view details;
  std::optional<std::string_view> country;
  std::optional<std::string_view> float_display;
  std::optional<std::int64_t> float_shares;
  std::optional<double> short_percent;
  std::optional<UtcDateTime> reverse_split_date;  // held in UTC
  std::optional<std::string_view> market_cap_display;
  std::optional<std::string_view> company_name;
  std::optional<std::string_view> sector;
  std::optional<std::string_view> industry;
  std::optional<std::string_view> data_source;
  TradeRecommendation recommendation = TradeRecommendation::Caution;
  double confidence_score = 0;
  std::optional<double> historical_win_rate;
  std::optional<std::uint32_t> sample_size;
  TextSpan reasoning;
  TextSpan reversal_signals;
  TextSpan breaking_news_keywords;
  bool has_breaking_news = false;
  std::optional<float> news_sentiment;
  std::optional<std::string_view> latest_news_ts;  // RFC 3339 text
  std::optional<std::string_view> news_headline;
  std::optional<std::string_view> subscription_type;
  std::optional<std::uint32_t> break_count;
  std::optional<double> acceleration_ratio;
  std::optional<double> break_velocity;
  std::optional<double> move_from_close;
};

// Thread safety: a value; no synchronisation. A row that owns its texts may
// move between threads.
class AlertRow : public AlertRowFields {
 public:
  AlertRow() noexcept = default;
  AlertRow(const AlertRow& other) : AlertRowFields(other) { own_texts(); }
  AlertRow& operator=(const AlertRow& other);
  AlertRow(AlertRow&&) noexcept = default;
  AlertRow& operator=(AlertRow&&) noexcept = default;
  ~AlertRow() = default;

  // Copies every text the row views, and the views of its lists, into one
  // new buffer of its own (one allocation; none when the row has no text
  // and no list entry) and points the row there; the previous buffer is
  // released. Afterwards the row depends on no other
  // storage. Also the way to release the texts of fields that were emptied.
  void own_texts();

  // Bytes the row holds in its buffer: its texts and its lists' views.
  std::size_t owned_text_bytes() const noexcept { return owned_bytes_; }

 private:
  std::unique_ptr<char[]> texts_;
  std::size_t owned_bytes_ = 0;
};

}  // namespace alert_monitor_core::formatter
