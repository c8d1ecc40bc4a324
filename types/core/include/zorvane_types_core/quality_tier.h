// QualityTier: the grade the alert pipeline gives an alert, best first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zorvane_types_core/wire_enum.h"

namespace zorvane_types_core {

// Declaration order is the rank: A is better than B, B better than C.
enum class QualityTier : std::uint8_t { A = 0, B = 1, C = 2 };

inline constexpr std::array<std::string_view, 3> QUALITY_TIER_NAMES = {"A", "B", "C"};

constexpr std::string_view wire_name(QualityTier tier) noexcept {
  return QUALITY_TIER_NAMES[static_cast<std::size_t>(tier)];
}

constexpr std::optional<QualityTier> quality_tier_from_wire(std::string_view text) noexcept {
  return from_wire_name<QualityTier>(QUALITY_TIER_NAMES, text);
}

// True when `tier` is as good as `minimum` or better.
constexpr bool meets_minimum(QualityTier tier, QualityTier minimum) noexcept {
  return static_cast<std::uint8_t>(tier) <= static_cast<std::uint8_t>(minimum);
}

}  // namespace zorvane_types_core
