#include "json_writer.h"

#include <fmt/format.h>

#include <cassert>
#include <cmath>
#include <iterator>

#include "alert_monitor_core/text_escape.h"

namespace alert_feed {

void JsonWriter::before_value() {
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.is_object) {
    assert(level.expecting_value && "a value inside an object needs a key first");
    level.expecting_value = false;
    return;
  }
  if (level.has_members) out_.push_back(',');
  level.has_members = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({.is_object = true});
}

void JsonWriter::end_object() {
  assert(!levels_.empty() && levels_.back().is_object && !levels_.back().expecting_value);
  levels_.pop_back();
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({.is_object = false});
}

void JsonWriter::end_array() {
  assert(!levels_.empty() && !levels_.back().is_object);
  levels_.pop_back();
  out_.push_back(']');
}

void JsonWriter::key(std::string_view name) {
  assert(!levels_.empty() && levels_.back().is_object && !levels_.back().expecting_value);
  Level& level = levels_.back();
  if (level.has_members) out_.push_back(',');
  level.has_members = true;
  level.expecting_value = true;
  alert_monitor_core::text_escape::append_for_json(out_, name);
  out_.push_back(':');
}

void JsonWriter::string(std::string_view text) {
  before_value();
  alert_monitor_core::text_escape::append_for_json(out_, text);
}

void JsonWriter::strings(const std::vector<std::string>& texts) {
  begin_array();
  for (const auto& text : texts) string(text);
  end_array();
}

void JsonWriter::strings(zorvane_types_core::TextSpan texts) {
  begin_array();
  for (const std::string_view text : texts) string(text);
  end_array();
}

// {fmt}'s default form of a floating-point value is the shortest text that
// reads back to the same value, with an exponent only where it is shorter;
// both forms are valid JSON numbers. Integral values come out without a
// fraction ("12"), which JSON readers take as an integer; that is exact
// except for negative zero, so it keeps a fraction to stay a float.
template <class Float>
void JsonWriter::floating(Float value) {
  if (!std::isfinite(value)) return null();
  before_value();
  if (value == 0 && std::signbit(value)) {
    out_ += "-0.0";
    return;
  }
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::number(double value) {
  floating(value);
}
void JsonWriter::number(float value) {
  floating(value);
}

void JsonWriter::number(std::int64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::number(std::uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::raw_value(std::string_view json) {
  before_value();
  out_.append(json);
}

}  // namespace alert_feed
