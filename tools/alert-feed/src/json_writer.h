// JsonWriter: appends compact JSON text to a string.
//
// A small streaming writer for the messages the feed sends (alert rows and
// the other server messages). It places the commas and colons
// itself, escapes strings, and always produces valid JSON text for whatever
// values it is given:
//   - strings are written as UTF-8; control characters are escaped, and
//     each invalid UTF-8 piece becomes one U+FFFD (see zorvane_types_core/utf8.h);
//   - doubles use the shortest form that reads back to the same value; floats
//     the shortest form that reads back to the same float; NaN and the
//     infinities, which JSON cannot express, are written as null.
//
// The caller is responsible for a well-formed sequence of calls (a key before
// every value inside an object, balanced begin/end); debug builds assert it.
//
// Thread safety: none; one writer per thread. The writer appends to `out`,
// which must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zorvane_types_core/text_list.h"

namespace alert_feed {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // The name of the next member; only valid directly inside an object.
  void key(std::string_view name);

  void string(std::string_view text);
  // An array of the texts.
  void strings(const std::vector<std::string>& texts);
  void strings(zorvane_types_core::TextSpan texts);
  void number(double value);
  void number(float value);
  void number(std::int64_t value);
  void number(std::uint64_t value);
  void number(std::int32_t value) { number(static_cast<std::int64_t>(value)); }
  void number(std::uint32_t value) { number(static_cast<std::uint64_t>(value)); }
  void boolean(bool value);
  void null();

  // A member of the open object: key(name), then the value (a text, a list
  // of texts, a number or a boolean).
  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void member(std::string_view name, const std::vector<std::string>& texts) {
    key(name);
    strings(texts);
  }
  void member(std::string_view name, zorvane_types_core::TextSpan texts) {
    key(name);
    strings(texts);
  }
  template <class Value>
  requires std::is_arithmetic_v<Value>
  void member(std::string_view name, Value value) {
    key(name);
    if constexpr (std::is_same_v<Value, bool>) {
      boolean(value);
    } else {
      number(value);
    }
  }

  // Appends `json`, which must already be one complete JSON value, as the
  // next value.
  void raw_value(std::string_view json);

 private:
  void before_value();
  template <class Float>
  void floating(Float value);

  struct Level {
    bool is_object = false;
    bool has_members = false;
    bool expecting_value = false;  // a key has been written, its value not yet
  };

  std::string& out_;
  std::vector<Level> levels_;
};

}  // namespace alert_feed
