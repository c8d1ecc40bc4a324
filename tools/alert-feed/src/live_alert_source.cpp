/*
 * Makes sample alerts and news look current by moving the date-times in their JSON text. One
 * shift, taken from the first "timestamp" value, applies to the whole text, so the distances
 * between its times are kept. restamp_json() finds the strings in one pass without parsing the
 * JSON, and the two LiveAlertSource methods feed it successive samples through running indexes.
 */
#include "live_alert_source.h"

#include <optional>

#include "alert_row_writer.h"

namespace alert_feed {
namespace {

using zorvane_types_core::UtcDateTime;

// Index just past the closing quote of the string that starts at `open`
// (a '"'), or npos when it does not end.
std::size_t end_of_string(std::string_view json, std::size_t open) {
  for (std::size_t i = open + 1; i < json.size(); ++i) {
    // Skips the escaped character, so the \" inside "a\"b" does not end the string.
    if (json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool looks_like_date_time(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS" and an offset at least; the parser decides.
  return text.size() >= 20 && text.size() <= 40 && text[4] == '-' && text[10] == 'T';
}

std::optional<UtcDateTime> top_level_timestamp(std::string_view json) {
  constexpr std::string_view KEY = "\"timestamp\":\"";
  const auto at = json.find(KEY);
  if (at == std::string_view::npos) return std::nullopt;
  const auto open = at + KEY.size() - 1;
  const auto end = end_of_string(json, open);
  if (end == std::string_view::npos) return std::nullopt;
  // Leaves out both quotes: with open = 12 and end = 34 the text is the 20 characters from 13 to
  // 32.
  return zorvane_types_core::parse_rfc3339(json.substr(open + 1, end - open - 2));
}

}  // namespace

std::string restamp_json(std::string_view json, UtcDateTime now) {
  const auto original = top_level_timestamp(json);
  if (!original) return std::string(json);
  const auto shift = now - *original;

  std::string out;
  out.reserve(json.size() + 16);
  std::size_t copied = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '"') continue;
    const auto end = end_of_string(json, i);
    // An unterminated string ends the scan; the rest is copied unchanged below.
    if (end == std::string_view::npos) break;
    const auto text = json.substr(i + 1, end - i - 2);
    if (looks_like_date_time(text)) {
      if (const auto time = zorvane_types_core::parse_rfc3339(text)) {
        out.append(json.substr(copied, i + 1 - copied));
        // Publishers write microseconds; keep to that resolution.
        const auto moved = std::chrono::floor<std::chrono::microseconds>(*time + shift);
        out += format_rfc3339(moved, 0);
        // Points at the closing quote, which is copied with the next piece.
        copied = end - 1;
      }
    }
    // Moves to the closing quote, so the loop's ++i steps past it and does not take it for an
    // opening one.
    i = end - 1;
  }
  out.append(json.substr(copied));
  return out;
}

std::string LiveAlertSource::next_alert_json(UtcDateTime now) {
  return restamp_json(samples_.evaluated_alert_json(alert_index_++), now);
}

std::string LiveAlertSource::next_news_json(std::string_view symbol, UtcDateTime now) {
  return restamp_json(samples_.news_context_json(symbol, news_index_++), now);
}

}  // namespace alert_feed
