// Colours of the alert box and its legend (SGR sequences).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "zorvane_types_alerts/alert_type.h"
#include "zorvane_types_core/quality_tier.h"

namespace alert_monitor_tui::display::style {

inline constexpr std::string_view RESET = "\x1b[0m";
inline constexpr std::string_view BOLD = "\x1b[1m";
inline constexpr std::string_view DIM = "\x1b[2m";
inline constexpr std::string_view GREEN = "\x1b[92m";
inline constexpr std::string_view YELLOW = "\x1b[93m";
inline constexpr std::string_view RED = "\x1b[91m";
inline constexpr std::string_view BLUE = "\x1b[94m";
inline constexpr std::string_view MAGENTA = "\x1b[95m";
inline constexpr std::string_view CYAN = "\x1b[36m";

// Colour of the type letter, in AlertType order.
inline constexpr std::array<std::string_view, 6> ALERT_TYPE_COLOURS = {GREEN,   RED,  BLUE,
                                                                       MAGENTA, CYAN, YELLOW};

// Colour of the symbol and the tier letter, in QualityTier order.
inline constexpr std::array<std::string_view, 3> TIER_COLOURS = {GREEN, YELLOW, DIM};

constexpr std::string_view alert_type_colour(zorvane_types_alerts::AlertType type) noexcept {
  const auto index = static_cast<std::size_t>(type);
  return index < ALERT_TYPE_COLOURS.size() ? ALERT_TYPE_COLOURS[index] : RESET;
}

constexpr std::string_view tier_colour(zorvane_types_core::QualityTier tier) noexcept {
  const auto index = static_cast<std::size_t>(tier);
  return index < TIER_COLOURS.size() ? TIER_COLOURS[index] : RESET;
}

}  // namespace alert_monitor_tui::display::style
