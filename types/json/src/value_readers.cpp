#include "zorvane_types_json/value_readers.h"

#include <cmath>
#include <limits>
#include <string>

#include "zorvane_types_core/wire_enum.h"

namespace zorvane_types_json {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Range-checks a JSON integer for an integer type; fractions and exponents
// (which simdjson hands over as doubles) are type errors.
template <class Int>
bool read_integer(element value, Int& out, std::string_view type_name, const Path& at,
                  DecodeError& error) {
  using Limits = std::numeric_limits<Int>;
  switch (value.type()) {
    case element_type::INT64: {
      const std::int64_t v = value.get_int64().value_unsafe();
      if constexpr (Limits::is_signed) {
        if (v >= static_cast<std::int64_t>(Limits::min()) &&
            v <= static_cast<std::int64_t>(Limits::max())) {
          out = static_cast<Int>(v);
          return true;
        }
      } else {
        if (v >= 0 && static_cast<std::uint64_t>(v) <= Limits::max()) {
          out = static_cast<Int>(v);
          return true;
        }
      }
      return invalid_value(value, type_name, at, error);
    }
    case element_type::UINT64: {
      // Only values above INT64_MAX come as UINT64.
      const std::uint64_t v = value.get_uint64().value_unsafe();
      if constexpr (!Limits::is_signed) {
        if (v <= Limits::max()) {
          out = static_cast<Int>(v);
          return true;
        }
      }
      return invalid_value(value, type_name, at, error);
    }
    default:
      return invalid_type(value, type_name, at, error);
  }
}

bool read_number(element value, double& out, std::string_view type_name, const Path& at,
                 DecodeError& error) {
  switch (value.type()) {
    case element_type::INT64:
      out = static_cast<double>(value.get_int64().value_unsafe());
      return true;
    case element_type::UINT64:
      out = static_cast<double>(value.get_uint64().value_unsafe());
      return true;
    case element_type::DOUBLE:
      out = value.get_double().value_unsafe();
      return true;
    default:
      return invalid_type(value, type_name, at, error);
  }
}

// Length of the UTF-8 sequence that starts with `lead` (input already valid).
std::size_t utf8_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

constexpr std::string_view DATE_TIME_EXPECTED = "an RFC 3339 date-time with offset";

}  // namespace

bool read_value(element value, std::string& out, const Path& at, DecodeError& error) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) return invalid_type(value, "a string", at, error);
  out.assign(text);
  return true;
}

bool read_value(element value, bool& out, const Path& at, DecodeError& error) {
  if (value.get(out) != simdjson::SUCCESS) return invalid_type(value, "a boolean", at, error);
  return true;
}

bool read_value(element value, double& out, const Path& at, DecodeError& error) {
  return read_number(value, out, "f64", at, error);
}

bool read_value(element value, float& out, const Path& at, DecodeError& error) {
  double wide = 0;
  if (!read_number(value, wide, "f32", at, error)) return false;
  // Converting an out-of-range double to float is undefined; saturate to
  // infinity as an IEEE narrowing would.
  if (std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
    const float infinity = std::numeric_limits<float>::infinity();
    out = wide > 0 ? infinity : -infinity;
  } else {
    out = static_cast<float>(wide);
  }
  return true;
}

bool read_value(element value, std::int32_t& out, const Path& at, DecodeError& error) {
  return read_integer(value, out, "i32", at, error);
}

bool read_value(element value, std::int64_t& out, const Path& at, DecodeError& error) {
  return read_integer(value, out, "i64", at, error);
}

bool read_value(element value, std::uint32_t& out, const Path& at, DecodeError& error) {
  return read_integer(value, out, "u32", at, error);
}

bool read_value(element value, std::uint64_t& out, const Path& at, DecodeError& error) {
  return read_integer(value, out, "u64", at, error);
}

bool read_value(element value, zorvane_types_core::UtcDateTime& out, const Path& at,
                DecodeError& error) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) {
    return invalid_type(value, DATE_TIME_EXPECTED, at, error);
  }
  const auto parsed = zorvane_types_core::parse_rfc3339(text);
  if (!parsed) return invalid_value(value, DATE_TIME_EXPECTED, at, error);
  out = *parsed;
  return true;
}

bool read_value(element value, zorvane_types_core::LocalDateTime& out, const Path& at,
                DecodeError& error) {
  zorvane_types_core::UtcDateTime utc{};
  if (!read_value(value, utc, at, error)) return false;
  out = zorvane_types_core::to_local(utc);
  return true;
}

bool read_value(element value, char32_t& out, const Path& at, DecodeError& error) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) return invalid_type(value, "a character", at, error);
  // simdjson has validated the UTF-8, so the lead byte gives the length.
  if (text.empty() || utf8_length(static_cast<unsigned char>(text[0])) != text.size()) {
    return invalid_value(value, "a character", at, error);
  }
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  switch (text.size()) {
    case 1:
      out = byte(0);
      break;
    case 2:
      out = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
      break;
    case 3:
      out = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      break;
    default:
      out = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
            (byte(3) & 0x3F);
      break;
  }
  return true;
}

bool read_value(element value, std::vector<std::string>& out, const Path& at,
                DecodeError& error) {
  return read_list<std::string, static_cast<ValueReader<std::string>>(&read_value)>(value, out, at,
                                                                                   error);
}

bool read_wire_name(element value, const std::string_view* names, std::size_t count,
                    std::string_view type_name, std::size_t& index, const Path& at,
                    DecodeError& error) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) {
    return invalid_type(value, std::string("enum ").append(type_name), at, error);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == text) {
      index = i;
      return true;
    }
  }
  return unknown_variant(text, zorvane_types_core::expected_wire_names(names, count), at, error);
}

}  // namespace zorvane_types_json
