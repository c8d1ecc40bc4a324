// Colours of the alert box and its legend (SGR sequences), and the palettes
// that pick them: the coloured one, and the one without colour that
// NO_COLOR asks for.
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
inline constexpr std::string_view REVERSE = "\x1b[7m";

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

// What each colour-coded piece of the box is drawn in. Without colour only
// attributes remain, which are not colours: the tier letter and the verdict
// carry their meaning in their text, tier A stays bold and tier C dim.
struct Palette {
  std::string_view frame;                       // borders
  std::string_view after_status;                // after the footer's status text
  std::string_view warning;                     // a disconnected footer
  std::string_view good;                        // positive news, TAKE
  std::string_view bad;                         // negative news, PASS
  std::string_view neutral;                     // other news, CAUTION
  std::array<std::string_view, 6> alert_types;  // in AlertType order
  std::array<std::string_view, 3> tiers;        // in QualityTier order

  constexpr std::string_view alert_type(zorvane_types_alerts::AlertType type) const noexcept {
    const auto index = static_cast<std::size_t>(type);
    return index < alert_types.size() ? alert_types[index] : RESET;
  }
  constexpr std::string_view tier(zorvane_types_core::QualityTier t) const noexcept {
    const auto index = static_cast<std::size_t>(t);
    return index < tiers.size() ? tiers[index] : RESET;
  }
};

inline constexpr Palette COLOUR{CYAN,        CYAN, YELLOW, GREEN, RED, YELLOW, ALERT_TYPE_COLOURS,
                                TIER_COLOURS};
// The footer's dim attribute ends with its text: without the border colour
// after it, the right-hand run would be dim.
inline constexpr Palette NO_COLOUR{
    "", RESET, "", "", "", "", {"", "", "", "", "", ""}, {BOLD, "", DIM}};

}  // namespace alert_monitor_tui::display::style
