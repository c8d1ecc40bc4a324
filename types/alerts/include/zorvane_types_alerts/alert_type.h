// AlertType and TradeRecommendation: the closed sets of the alert messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zorvane_types_core/wire_enum.h"

namespace zorvane_types_alerts {

// Declaration order indexes the display tables (type letter, colour, name).
enum class AlertType : std::uint8_t {
  // The values run from 0 without gaps because they index ALERT_TYPE_NAMES; a new type needs its
  // name at the same position.
  HodBreak = 0,
  LodBreak = 1,
  VolumeAcceleration = 2,
  TopReversal = 3,
  BottomReversal = 4,
  Squeeze = 5,
};

// The size is fixed at 6: a seventh name would not compile, but a missing one would silently leave
// an empty string at the end.
inline constexpr std::array<std::string_view, 6> ALERT_TYPE_NAMES = {
    "hod_break", "lod_break", "volume_acceleration", "top_reversal", "bottom_reversal", "squeeze"};

// The index is not checked, so the value must be one of the declared enumerators.
constexpr std::string_view wire_name(AlertType type) noexcept {
  return ALERT_TYPE_NAMES[static_cast<std::size_t>(type)];
}

// Reads the same table as wire_name, so both directions stay in step.
constexpr std::optional<AlertType> alert_type_from_wire(std::string_view text) noexcept {
  return zorvane_types_core::from_wire_name<AlertType>(ALERT_TYPE_NAMES, text);
}

enum class TradeRecommendation : std::uint8_t { Take = 0, Caution = 1, Pass = 2 };

// In enum order, and upper case unlike the alert names.
inline constexpr std::array<std::string_view, 3> TRADE_RECOMMENDATION_NAMES = {"TAKE", "CAUTION",
                                                                               "PASS"};

constexpr std::string_view wire_name(TradeRecommendation rec) noexcept {
  return TRADE_RECOMMENDATION_NAMES[static_cast<std::size_t>(rec)];
}

constexpr std::optional<TradeRecommendation> trade_recommendation_from_wire(
    std::string_view text) noexcept {
  return zorvane_types_core::from_wire_name<TradeRecommendation>(TRADE_RECOMMENDATION_NAMES, text);
}

}  // namespace zorvane_types_alerts
