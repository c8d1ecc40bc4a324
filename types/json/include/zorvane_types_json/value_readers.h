// Readers for single JSON values: texts, booleans, numbers, date-times,
// enumerations by wire name, one-character texts and lists.
//
// Every reader has the shape
//     bool read_value(simdjson::dom::element value, T& out, const Path& at, DecodeError& error)
// and returns true with `out` set, or false with `error` set (see errors.h).
// They never see JSON null for optional keys (the record reader handles it),
// so null reaching a reader is always an invalid type.
//
// Numbers follow the strict rules of the messages: integer types accept only
// JSON integers (no fraction, no exponent: 1.0 and 1e3 are refused) within
// the type's range; floating-point types accept any JSON number.
//
// Texts and lists are cut as they are read, by the limits of
// zorvane_types_core/message_limits.h: a text keeps at most MAX_TEXT_BYTES,
// a list at most MAX_LIST_ENTRIES entries (and a list of texts at most
// MAX_LIST_TEXT_BYTES of text). Entries past a cut are still checked.
//
// Thread safety: stateless functions.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zorvane_types_alerts/alert_type.h"
#include "zorvane_types_core/datetime.h"
#include "zorvane_types_core/message_limits.h"
#include "zorvane_types_core/quality_tier.h"
#include "zorvane_types_core/text_list.h"
#include "zorvane_types_core/trading_session.h"
#include "zorvane_types_core/utf8.h"
#include "zorvane_types_json/errors.h"

namespace zorvane_types_json {

// The simple readers are inline: they run once per value of every message.

// A text, cut to MAX_TEXT_BYTES, as a view into the parsed document: valid
// while the document lives and is not parsed again.
inline bool read_value(simdjson::dom::element value, std::string_view& out, const Path& at,
                       DecodeError& error) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) [[unlikely]] {
    return invalid_type(value, "a string", at, error);
  }
  out = zorvane_types_core::utf8::cut(text, zorvane_types_core::MAX_TEXT_BYTES);
  return true;
}

// A text, cut to MAX_TEXT_BYTES, copied.
inline bool read_value(simdjson::dom::element value, std::string& out, const Path& at,
                       DecodeError& error) {
  std::string_view text;
  if (!read_value(value, text, at, error)) return false;
  out.assign(text.data(), text.size());
  return true;
}

inline bool read_value(simdjson::dom::element value, bool& out, const Path& at,
                       DecodeError& error) {
  if (value.get(out) != simdjson::SUCCESS) [[unlikely]] {
    return invalid_type(value, "a boolean", at, error);
  }
  return true;
}

namespace detail {

// Any JSON number as a double; `type_name` names the destination in errors.
inline bool read_number(simdjson::dom::element value, double& out, std::string_view type_name,
                        const Path& at, DecodeError& error) {
  switch (value.type()) {
    case simdjson::dom::element_type::DOUBLE:
      out = value.get_double().value_unsafe();
      return true;
    case simdjson::dom::element_type::INT64:
      out = static_cast<double>(value.get_int64().value_unsafe());
      return true;
    case simdjson::dom::element_type::UINT64:
      out = static_cast<double>(value.get_uint64().value_unsafe());
      return true;
    default:
      return invalid_type(value, type_name, at, error);
  }
}

// A JSON integer within the range of Int. Fractions and exponents, which
// simdjson hands over as doubles, are type errors.
template <class Int>
bool read_integer(simdjson::dom::element value, Int& out, std::string_view type_name,
                  const Path& at, DecodeError& error) {
  using Limits = std::numeric_limits<Int>;
  switch (value.type()) {
    case simdjson::dom::element_type::INT64: {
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
    case simdjson::dom::element_type::UINT64: {
      // Only values above INT64_MAX come as UINT64.
      if constexpr (!Limits::is_signed) {
        const std::uint64_t v = value.get_uint64().value_unsafe();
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

}  // namespace detail

inline bool read_value(simdjson::dom::element value, double& out, const Path& at,
                       DecodeError& error) {
  return detail::read_number(value, out, "f64", at, error);
}

// Any JSON number; magnitudes beyond the float range become infinities.
bool read_value(simdjson::dom::element value, float& out, const Path& at, DecodeError& error);

inline bool read_value(simdjson::dom::element value, std::int32_t& out, const Path& at,
                       DecodeError& error) {
  return detail::read_integer(value, out, "i32", at, error);
}
inline bool read_value(simdjson::dom::element value, std::int64_t& out, const Path& at,
                       DecodeError& error) {
  return detail::read_integer(value, out, "i64", at, error);
}
inline bool read_value(simdjson::dom::element value, std::uint32_t& out, const Path& at,
                       DecodeError& error) {
  return detail::read_integer(value, out, "u32", at, error);
}
inline bool read_value(simdjson::dom::element value, std::uint64_t& out, const Path& at,
                       DecodeError& error) {
  return detail::read_integer(value, out, "u64", at, error);
}

// An RFC 3339 text with offset (zorvane_types_core::parse_rfc3339), held in UTC.
bool read_value(simdjson::dom::element value, zorvane_types_core::UtcDateTime& out, const Path& at,
                DecodeError& error);
// An RFC 3339 text converted to the machine's local zone (to_local).
bool read_value(simdjson::dom::element value, zorvane_types_core::LocalDateTime& out,
                const Path& at, DecodeError& error);
// A text of exactly one character (one Unicode scalar value).
bool read_value(simdjson::dom::element value, char32_t& out, const Path& at, DecodeError& error);
// A list of texts: at most MAX_LIST_ENTRIES entries holding at most
// MAX_LIST_TEXT_BYTES of text, each entry cut to MAX_TEXT_BYTES; the entry
// that uses up the shared budget is cut there and is the last one kept.
bool read_value(simdjson::dom::element value, std::vector<std::string>& out, const Path& at,
                DecodeError& error);
// The same list as views into the parsed document (see the string_view
// reader above).
bool read_value(simdjson::dom::element value, zorvane_types_core::TextList& out, const Path& at,
                DecodeError& error);

// The wire-name table and the type name of each payload-free enumeration.
template <class Enum>
struct WireEnum;

template <>
struct WireEnum<zorvane_types_core::QualityTier> {
  static constexpr const auto& names = zorvane_types_core::QUALITY_TIER_NAMES;
  static constexpr std::string_view type_name = "QualityTier";
};
template <>
struct WireEnum<zorvane_types_core::TradingSession> {
  static constexpr const auto& names = zorvane_types_core::TRADING_SESSION_NAMES;
  static constexpr std::string_view type_name = "TradingSession";
};
template <>
struct WireEnum<zorvane_types_alerts::AlertType> {
  static constexpr const auto& names = zorvane_types_alerts::ALERT_TYPE_NAMES;
  static constexpr std::string_view type_name = "AlertType";
};
template <>
struct WireEnum<zorvane_types_alerts::TradeRecommendation> {
  static constexpr const auto& names = zorvane_types_alerts::TRADE_RECOMMENDATION_NAMES;
  static constexpr std::string_view type_name = "TradeRecommendation";
};

namespace detail {

// Key and name comparison without a call into the C library: the texts are
// short, and every member of every message needs one or two comparisons.
// Compares in 8-byte words (the last one overlapping), never reading outside
// either text.
constexpr bool same_text(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (std::is_constant_evaluated() || n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  const auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (word(a.data() + i) != word(b.data() + i)) return false;
  }
  return word(a.data() + n - 8) == word(b.data() + n - 8);
}

// The error of read_wire_name: a text naming no enumerator, or no text.
bool wire_name_error(simdjson::dom::element value, const std::string_view* names, std::size_t count,
                     std::string_view type_name, const Path& at, DecodeError& error);

}  // namespace detail

// Reads the wire name of an enumeration: exact match, case-sensitive.
// `names` lists the wire names in enumerator order; sets `index` to the match.
inline bool read_wire_name(simdjson::dom::element value, const std::string_view* names,
                           std::size_t count, std::string_view type_name, std::size_t& index,
                           const Path& at, DecodeError& error) {
  std::string_view text;
  if (value.get(text) == simdjson::SUCCESS) [[likely]] {
    for (std::size_t i = 0; i < count; ++i) {
      if (detail::same_text(names[i], text)) {
        index = i;
        return true;
      }
    }
  }
  return detail::wire_name_error(value, names, count, type_name, at, error);
}

template <class Enum>
requires std::is_enum_v<Enum> && requires {
  WireEnum<Enum>::names;
}
bool read_value(simdjson::dom::element value, Enum& out, const Path& at, DecodeError& error) {
  std::size_t index = 0;
  if (!read_wire_name(value, WireEnum<Enum>::names.data(), WireEnum<Enum>::names.size(),
                      WireEnum<Enum>::type_name, index, at, error)) {
    return false;
  }
  out = static_cast<Enum>(index);
  return true;
}

// A reader function of the shape above, for type T.
template <class T>
using ValueReader = bool (*)(simdjson::dom::element, T&, const Path&, DecodeError&);

// Reads a JSON array whose elements `ReadElement` reads, in order, keeping
// the first MAX_LIST_ENTRIES; the others are read into a scratch value and
// dropped, so that they are checked all the same. Errors name the element
// ("articles[2].headline").
template <class T, ValueReader<T> ReadElement>
bool read_list(simdjson::dom::element value, std::vector<T>& out, const Path& at,
               DecodeError& error) {
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) return invalid_type(value, "a sequence", at, error);
  out.clear();
  out.reserve(std::min(array.size(), zorvane_types_core::MAX_LIST_ENTRIES));
  std::optional<T> dropped;
  std::size_t index = 0;
  for (simdjson::dom::element item : array) {
    T& into =
        out.size() < zorvane_types_core::MAX_LIST_ENTRIES ? out.emplace_back() : dropped.emplace();
    if (!ReadElement(item, into, at.element(index), error)) return false;
    ++index;
  }
  return true;
}

}  // namespace zorvane_types_json
