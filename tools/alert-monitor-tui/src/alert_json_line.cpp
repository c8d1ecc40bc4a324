#include "alert_monitor_tui/alert_json_line.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string_view>

#include "alert_monitor_core/text_escape.h"
#include "zorvane_types_core/datetime.h"

namespace alert_monitor_tui::pipe_output {

namespace {

using alert_monitor_core::text_escape::append_for_json;

void append_key(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

// The shortest text that reads back as the same double; null where JSON has
// no number for it.
void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}", value);
}

template <class Value, class Append>
void append_optional(std::string& out, const std::optional<Value>& value, Append append) {
  if (value) {
    append(out, *value);
  } else {
    out += "null";
  }
}

void append_integer(std::string& out, std::int64_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

}  // namespace

std::string alert_json_line(const alert_monitor_core::formatter::AlertRow& row, RowSource source,
                            bool late) {
  std::string out;
  out.reserve(512);
  out += '{';
  append_key(out, "time");
  append_for_json(out, zorvane_types_core::format_rfc3339_utc(row.timestamp.utc));
  append_key(out, "symbol");
  append_for_json(out, row.symbol);
  append_key(out, "alert_type");
  append_for_json(out, zorvane_types_alerts::wire_name(row.alert_type));
  append_key(out, "tier");
  append_for_json(out, zorvane_types_core::wire_name(row.tier));
  append_key(out, "price");
  append_number(out, row.price);
  append_key(out, "change_percent");
  append_number(out, row.move_percent);
  append_key(out, "volume");
  append_integer(out, row.volume);
  append_key(out, "volume_ratio");
  append_number(out, row.volume_ratio);
  append_key(out, "country");
  append_optional(out, row.country, append_for_json);
  append_key(out, "float_shares");
  append_optional(out, row.float_shares, append_integer);
  append_key(out, "short_percent");
  append_optional(out, row.short_percent, append_number);
  append_key(out, "news_headline");
  append_optional(out, row.news_headline, append_for_json);
  append_key(out, "news_keywords");
  out += '[';
  for (std::size_t i = 0; i < row.breaking_news_keywords.size(); ++i) {
    if (i > 0) out += ',';
    append_for_json(out, row.breaking_news_keywords[i]);
  }
  out += ']';
  append_key(out, "recommendation");
  append_for_json(out, zorvane_types_alerts::wire_name(row.recommendation));
  append_key(out, "source");
  out += source == RowSource::Amqp ? "\"amqp\"" : "\"websocket\"";
  append_key(out, "late");
  out += late ? "true" : "false";
  out += "}\n";
  return out;
}

}  // namespace alert_monitor_tui::pipe_output
