#include "alert_row_writer.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>

#include "json_writer.h"
#include "zorvane_types_core/utf8.h"

namespace alert_feed {

using alert_monitor_core::formatter::AlertRow;
using zorvane_types_core::LocalDateTime;
using zorvane_types_core::UtcDateTime;

namespace {

// Optional members are left out when absent.
template <class T, class Write>
void write_optional(JsonWriter& writer, std::string_view name, const std::optional<T>& value,
                    Write write) {
  if (!value) return;
  writer.key(name);
  write(*value);
}

void write_optional_text(JsonWriter& writer, std::string_view name,
                         const std::optional<std::string>& value) {
  write_optional(writer, name, value, [&](const std::string& text) { writer.string(text); });
}

template <class Number>
void write_optional_number(JsonWriter& writer, std::string_view name,
                           const std::optional<Number>& value) {
  write_optional(writer, name, value, [&](Number number) { writer.number(number); });
}

void write_local_time(JsonWriter& writer, const LocalDateTime& time) {
  writer.string(format_rfc3339(time.utc, time.utc_offset_seconds));
}

}  // namespace

std::string format_rfc3339(UtcDateTime utc, std::int32_t utc_offset_seconds) {
  using namespace std::chrono;
  if (utc_offset_seconds % 60 != 0) utc_offset_seconds = 0;
  const auto wall = utc + seconds(utc_offset_seconds);
  const auto day = floor<days>(wall);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{wall - day};

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  const auto nanos = time.subseconds().count();
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
    }
  }
  const char sign = utc_offset_seconds < 0 ? '-' : '+';
  const int offset_minutes = std::abs(utc_offset_seconds) / 60;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, offset_minutes / 60,
                 offset_minutes % 60);
  return out;
}

void write_alert_row_members(JsonWriter& writer, const AlertRow& row) {
  writer.key("timestamp");
  write_local_time(writer, row.timestamp);
  write_optional(writer, "bar_timestamp", row.bar_timestamp,
                 [&](const LocalDateTime& time) { write_local_time(writer, time); });
  writer.key("symbol");
  writer.string(row.symbol);
  writer.key("alert_type");
  writer.string(zorvane_types_alerts::wire_name(row.alert_type));
  writer.key("alert_type_code");
  writer.string(zorvane_types_core::utf8::encoded(row.alert_type_code));
  writer.key("alert_type_display");
  writer.string(row.alert_type_display);
  writer.key("price");
  writer.number(row.price);
  writer.key("move_amount");
  writer.number(row.move_amount);
  writer.key("move_percent");
  writer.number(row.move_percent);
  writer.key("volume");
  writer.number(row.volume);
  writer.key("volume_display");
  writer.string(row.volume_display);
  writer.key("volume_ratio");
  writer.number(row.volume_ratio);
  writer.key("tier");
  writer.string(zorvane_types_core::wire_name(row.tier));
  writer.key("tier_display");
  writer.string(row.tier_display);
  writer.key("details");
  writer.string(row.details);
  write_optional_text(writer, "country", row.country);
  write_optional_text(writer, "float_display", row.float_display);
  write_optional_number(writer, "float_shares", row.float_shares);
  write_optional_number(writer, "short_percent", row.short_percent);
  write_optional(writer, "reverse_split_date", row.reverse_split_date,
                 [&](UtcDateTime time) { writer.string(format_rfc3339(time, 0)); });
  write_optional_text(writer, "market_cap_display", row.market_cap_display);
  write_optional_text(writer, "company_name", row.company_name);
  write_optional_text(writer, "sector", row.sector);
  write_optional_text(writer, "industry", row.industry);
  write_optional_text(writer, "data_source", row.data_source);
  writer.key("recommendation");
  writer.string(zorvane_types_alerts::wire_name(row.recommendation));
  writer.key("confidence_score");
  writer.number(row.confidence_score);
  write_optional_number(writer, "historical_win_rate", row.historical_win_rate);
  write_optional_number(writer, "sample_size", row.sample_size);
  writer.key("reasoning");
  writer.strings(row.reasoning);
  writer.key("reversal_signals");
  writer.strings(row.reversal_signals);
  writer.key("breaking_news_keywords");
  writer.strings(row.breaking_news_keywords);
  writer.key("has_breaking_news");
  writer.boolean(row.has_breaking_news);
  write_optional_number(writer, "news_sentiment", row.news_sentiment);
  write_optional_text(writer, "latest_news_ts", row.latest_news_ts);
  write_optional_text(writer, "news_headline", row.news_headline);
  write_optional_text(writer, "subscription_type", row.subscription_type);
  write_optional_number(writer, "break_count", row.break_count);
  write_optional_number(writer, "acceleration_ratio", row.acceleration_ratio);
  write_optional_number(writer, "break_velocity", row.break_velocity);
  write_optional_number(writer, "move_from_close", row.move_from_close);
}

std::string alert_row_to_json(const AlertRow& row) {
  std::string out;
  out.reserve(1024);
  JsonWriter writer(out);
  writer.begin_object();
  write_alert_row_members(writer, row);
  writer.end_object();
  return out;
}

}  // namespace alert_feed
