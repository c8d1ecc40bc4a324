/*
 * Turns an alert row into JSON members, converting the values that need a text form on the way.
 * Times pass through one RFC 3339 formatter, enums through their wire names, and the remaining
 * values go to the JSON writer, which appends to a string owned by the caller. The member function
 * expects an object to be open already, so a row can stand alone or sit inside a larger message.
 */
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
template <class T>
void write_optional(JsonWriter& writer, std::string_view name, const std::optional<T>& value) {
  if (value) writer.member(name, *value);
}

// Shows the instant at the offset stored with it, not at the zone of the machine that is writing.
std::string local_time_text(const LocalDateTime& time) {
  return format_rfc3339(time.utc, time.utc_offset_seconds);
}

}  // namespace

std::string format_rfc3339(UtcDateTime utc, std::int32_t utc_offset_seconds) {
  using namespace std::chrono;
  // The remainder is nonzero for negative offsets too: -3601 % 60 is -1, so that offset also
  // becomes 0. This must come before the wall time is computed, so that the digits and the printed
  // offset agree.
  if (utc_offset_seconds % 60 != 0) utc_offset_seconds = 0;
  // Shifted by the offset only so that the calendar fields come out local; from here on the value
  // is no longer the true UTC instant.
  const auto wall = utc + seconds(utc_offset_seconds);
  // floor rounds towards the past, which keeps the time of day from going negative before 1970:
  // one second before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(wall);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{wall - day};

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  const auto nanos = time.subseconds().count();
  if (nanos != 0) {
    // The coarsest unit is tested first, since a multiple of 1'000'000 also passes the test for
    // 1'000. 500'000'000 ns gives .500, 250'000 ns gives .000250 and 1'500 ns gives .000001500.
    // The zero padding is needed to keep the digits in their decimal places.
    if (nanos % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
    }
  }
  // The sign is taken apart from the digits because the hour part alone can lose it: -1800 seconds
  // is 30 minutes, whose hours are 0, and must print as -00:30. An offset of zero prints as
  // +00:00.
  const char sign = utc_offset_seconds < 0 ? '-' : '+';
  const int offset_minutes = std::abs(utc_offset_seconds) / 60;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, offset_minutes / 60,
                 offset_minutes % 60);
  return out;
}

void write_alert_row_members(JsonWriter& writer, const AlertRow& row) {
  writer.member("timestamp", local_time_text(row.timestamp));
  // Written by hand rather than with write_optional, which passes the value on unchanged, while
  // this one must first become text.
  if (row.bar_timestamp) writer.member("bar_timestamp", local_time_text(*row.bar_timestamp));
  writer.member("symbol", row.symbol);
  writer.member("alert_type", zorvane_types_alerts::wire_name(row.alert_type));
  writer.member("alert_type_code", zorvane_types_core::utf8::encoded(row.alert_type_code));
  writer.member("alert_type_display", row.alert_type_display);
  writer.member("price", row.price);
  writer.member("move_amount", row.move_amount);
  writer.member("move_percent", row.move_percent);
  writer.member("volume", row.volume);
  writer.member("volume_display", row.volume_display);
  writer.member("volume_ratio", row.volume_ratio);
  writer.member("tier", zorvane_types_core::wire_name(row.tier));
  writer.member("tier_display", row.tier_display);
  writer.member("details", row.details);
  write_optional(writer, "country", row.country);
  write_optional(writer, "float_display", row.float_display);
  write_optional(writer, "float_shares", row.float_shares);
  write_optional(writer, "short_percent", row.short_percent);
  // This date carries no offset of its own, so it is formatted with offset 0.
  if (row.reverse_split_date) {
    writer.member("reverse_split_date", format_rfc3339(*row.reverse_split_date, 0));
  }
  write_optional(writer, "market_cap_display", row.market_cap_display);
  write_optional(writer, "company_name", row.company_name);
  write_optional(writer, "sector", row.sector);
  write_optional(writer, "industry", row.industry);
  write_optional(writer, "data_source", row.data_source);
  writer.member("recommendation", zorvane_types_alerts::wire_name(row.recommendation));
  writer.member("confidence_score", row.confidence_score);
  write_optional(writer, "historical_win_rate", row.historical_win_rate);
  write_optional(writer, "sample_size", row.sample_size);
  writer.member("reasoning", row.reasoning);
  writer.member("reversal_signals", row.reversal_signals);
  writer.member("breaking_news_keywords", row.breaking_news_keywords);
  writer.member("has_breaking_news", row.has_breaking_news);
  write_optional(writer, "news_sentiment", row.news_sentiment);
  write_optional(writer, "latest_news_ts", row.latest_news_ts);
  write_optional(writer, "news_headline", row.news_headline);
  write_optional(writer, "subscription_type", row.subscription_type);
  write_optional(writer, "break_count", row.break_count);
  write_optional(writer, "acceleration_ratio", row.acceleration_ratio);
  write_optional(writer, "break_velocity", row.break_velocity);
  write_optional(writer, "move_from_close", row.move_from_close);
}

std::string alert_row_to_json(const AlertRow& row) {
  std::string out;
  // Only saves reallocations; a longer row still grows the string.
  out.reserve(1024);
  // The writer appends to `out`, so `out` has to outlive it, and the text is a complete object
  // only after end_object.
  JsonWriter writer(out);
  writer.begin_object();
  write_alert_row_members(writer, row);
  writer.end_object();
  return out;
}

}  // namespace alert_feed
