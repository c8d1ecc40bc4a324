#include "recording.h"

#include <simdjson.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace alert_feed {

namespace {

// Bad lines named one by one before only the count is kept.
constexpr std::uint64_t NAMED_BAD_LINES = 10;

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// The text of the object under `key` of the (already validated) object
// `line`, as the line writes it.
std::optional<std::string> raw_object_text(std::string_view line, std::string_view key) {
  thread_local simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(line);
  simdjson::ondemand::document document;
  simdjson::ondemand::object root;
  simdjson::ondemand::object value;
  std::string_view raw;
  if (parser.iterate(padded).get(document) != simdjson::SUCCESS ||
      document.get_object().get(root) != simdjson::SUCCESS ||
      root.find_field_unordered(key).get_object().get(value) != simdjson::SUCCESS ||
      value.raw_json().get(raw) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return std::string(raw);
}

}  // namespace

std::optional<RecordedMessage> parse_record_line(std::string_view line, std::string& error) {
  thread_local simdjson::dom::parser parser;  // keeps its buffers between lines
  simdjson::dom::element root;
  if (auto code = parser.parse(line.data(), line.size()).get(root); code != simdjson::SUCCESS) {
    error = simdjson::error_message(code);
    return std::nullopt;
  }
  std::string_view received;
  std::string_view source;
  simdjson::dom::element message;
  if (root["received"].get(received) != simdjson::SUCCESS) {
    error = "no \"received\" text";
    return std::nullopt;
  }
  if (root["source"].get(source) != simdjson::SUCCESS) {
    error = "no \"source\" text";
    return std::nullopt;
  }
  if (root["message"].get(message) != simdjson::SUCCESS) {
    error = "no \"message\"";
    return std::nullopt;
  }
  RecordedMessage recorded;
  const auto time = zorvane_types_core::parse_rfc3339(received);
  if (!time) {
    error = "\"received\" is not an RFC 3339 date-time";
    return std::nullopt;
  }
  recorded.received = *time;
  if (source == "amqp") {
    recorded.origin = alert_monitor_core::MessageOrigin::Amqp;
  } else if (source == "websocket") {
    recorded.origin = alert_monitor_core::MessageOrigin::WebSocket;
  } else {
    error = "\"source\" is neither amqp nor websocket";
    return std::nullopt;
  }
  std::string_view text;
  if (message.is_object()) {
    // The object's own bytes: the DOM would write numbers anew (2.50 as 2.5).
    auto raw = raw_object_text(line, "message");
    if (!raw) {
      error = "\"message\" cannot be read";
      return std::nullopt;
    }
    recorded.body = std::move(*raw);
  } else if (message.get(text) == simdjson::SUCCESS) {
    recorded.body = std::string(text);
  } else {
    error = "\"message\" is neither an object nor a string";
    return std::nullopt;
  }
  return recorded;
}

bool RecordingReader::open(const std::string& path) {
  file_.open(path, std::ios::binary);
  return file_.is_open();
}

std::optional<RecordedMessage> RecordingReader::next() {
  std::string line;
  while (std::getline(file_, line)) {
    ++line_number_;
    if (blank(line)) continue;
    std::string error;
    if (auto message = parse_record_line(line, error)) return message;
    ++skipped_;
    if (skipped_ <= NAMED_BAD_LINES) {
      spdlog::warn("skipped line {} of the recording: {}{}", line_number_, error,
                   skipped_ == NAMED_BAD_LINES ? " (further bad lines are only counted)" : "");
    }
  }
  return std::nullopt;
}

bool is_recording(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    if (blank(line)) continue;
    std::string error;
    return parse_record_line(line, error).has_value();
  }
  return false;
}

std::chrono::nanoseconds ReplayClock::due(const RecordedMessage& message) {
  const std::uint64_t index = count_++;
  if (rate_) {
    if (*rate_ <= 0) return std::chrono::nanoseconds(0);  // as fast as it goes
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(static_cast<double>(index) / *rate_));
  }
  if (!first_) first_ = message.received;
  last_ = std::max(last_, message.received - *first_);
  return last_;
}

}  // namespace alert_feed
