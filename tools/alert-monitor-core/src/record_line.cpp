#include "alert_monitor_core/record_line.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <ctime>
#include <optional>
#include <span>

#include "alert_monitor_core/text_escape.h"
#include "zorvane_types_json/document.h"

namespace alert_monitor_core::recording {

namespace {

std::string utc_millis(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(time);
  const auto seconds = floor<std::chrono::seconds>(millis);
  const std::time_t whole = system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     (millis - seconds).count());
}

// `body` without the white space between its tokens, when it is one valid
// JSON object; nothing otherwise. The parser has checked the whole body (and
// its UTF-8), so what minify keeps holds no line feed or control byte.
std::optional<std::string> compact_object(std::string_view body) {
  zorvane_types_json::Document document;
  simdjson::dom::element root;
  if (document.parse(std::span<const char>(body.data(), body.size()), root) != simdjson::SUCCESS ||
      !root.is_object()) {
    return std::nullopt;
  }
  std::string compact(body.size(), '\0');
  std::size_t length = 0;
  if (simdjson::minify(body.data(), body.size(), compact.data(), length) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  compact.resize(length);
  return compact;
}

}  // namespace

std::string record_line(std::chrono::system_clock::time_point received, MessageOrigin origin,
                        std::string_view body) {
  std::string line = fmt::format(R"({{"received":"{}","source":"{}","message":)",
                                 utc_millis(received), origin_name(origin));
  if (const auto object = compact_object(body)) {
    line += *object;
  } else {
    // Not an object (or not JSON): kept as a JSON string.
    text_escape::append_for_json(line, body);
  }
  line += "}\n";
  return line;
}

}  // namespace alert_monitor_core::recording
