#include "alert_monitor_core/record_line.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <ctime>
#include <optional>
#include <span>

#include "zorvane_types_core/utf8.h"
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

std::string json_string_literal(std::string_view text) {
  std::string valid;
  zorvane_types_core::utf8::append_replacing_invalid(valid, text);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{:04x}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string record_line(std::chrono::system_clock::time_point received, MessageOrigin origin,
                        std::string_view body) {
  const auto object = compact_object(body);
  return fmt::format(R"({{"received":"{}","source":"{}","message":{}}})"
                     "\n",
                     utc_millis(received), origin_name(origin),
                     object ? *object : json_string_literal(body));
}

}  // namespace alert_monitor_core::recording
