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
// Thread safety: stateless functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <simdjson.h>

#include "zorvane_types_alerts/alert_type.h"
#include "zorvane_types_core/datetime.h"
#include "zorvane_types_core/quality_tier.h"
#include "zorvane_types_core/trading_session.h"
#include "zorvane_types_json/errors.h"

namespace zorvane_types_json {

bool read_value(simdjson::dom::element value, std::string& out, const Path& at, DecodeError& error);
bool read_value(simdjson::dom::element value, bool& out, const Path& at, DecodeError& error);
bool read_value(simdjson::dom::element value, double& out, const Path& at, DecodeError& error);
// Any JSON number; magnitudes beyond the float range become infinities.
bool read_value(simdjson::dom::element value, float& out, const Path& at, DecodeError& error);
bool read_value(simdjson::dom::element value, std::int32_t& out, const Path& at,
                DecodeError& error);
bool read_value(simdjson::dom::element value, std::int64_t& out, const Path& at,
                DecodeError& error);
bool read_value(simdjson::dom::element value, std::uint32_t& out, const Path& at,
                DecodeError& error);
bool read_value(simdjson::dom::element value, std::uint64_t& out, const Path& at,
                DecodeError& error);
// An RFC 3339 text with offset (zorvane_types_core::parse_rfc3339), held in UTC.
bool read_value(simdjson::dom::element value, zorvane_types_core::UtcDateTime& out,
                const Path& at, DecodeError& error);
// An RFC 3339 text converted to the machine's local zone (to_local).
bool read_value(simdjson::dom::element value, zorvane_types_core::LocalDateTime& out,
                const Path& at, DecodeError& error);
// A text of exactly one character (one Unicode scalar value).
bool read_value(simdjson::dom::element value, char32_t& out, const Path& at, DecodeError& error);
// A list of texts.
bool read_value(simdjson::dom::element value, std::vector<std::string>& out, const Path& at,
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

// Reads the wire name of an enumeration: exact match, case-sensitive.
// `names` lists the wire names in enumerator order.
bool read_wire_name(simdjson::dom::element value, const std::string_view* names,
                    std::size_t count, std::string_view type_name, std::size_t& index,
                    const Path& at, DecodeError& error);

template <class Enum>
  requires std::is_enum_v<Enum> && requires { WireEnum<Enum>::names; }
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

// Reads a JSON array whose elements `ReadElement` reads, in order; errors
// name the element ("articles[2].headline").
template <class T, ValueReader<T> ReadElement>
bool read_list(simdjson::dom::element value, std::vector<T>& out, const Path& at,
               DecodeError& error) {
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) return invalid_type(value, "a sequence", at, error);
  out.clear();
  out.reserve(array.size());
  std::size_t index = 0;
  for (simdjson::dom::element item : array) {
    if (!ReadElement(item, out.emplace_back(), at.element(index), error)) return false;
    ++index;
  }
  return true;
}

}  // namespace zorvane_types_json
