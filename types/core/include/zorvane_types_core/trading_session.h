// TradingSession: the part of the trading day in which an alert was raised.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zorvane_types_core/wire_enum.h"

namespace zorvane_types_core {

// Maps each session to its wire text and back through one table indexed by enumerator value, so
// enumerators and names must keep the same order.
enum class TradingSession : std::uint8_t {
  Premarket = 0,
  Regular = 1,
  Afterhours = 2,
  Unknown = 3
};

inline constexpr std::array<std::string_view, 4> TRADING_SESSION_NAMES = {"premarket", "regular",
                                                                          "afterhours", "unknown"};

constexpr std::string_view wire_name(TradingSession session) noexcept {
  return TRADING_SESSION_NAMES[static_cast<std::size_t>(session)];
}

// Text outside the table gives nullopt, not Unknown; only the literal "unknown" at index 3 gives
// that.
constexpr std::optional<TradingSession> trading_session_from_wire(std::string_view text) noexcept {
  return from_wire_name<TradingSession>(TRADING_SESSION_NAMES, text);
}

}  // namespace zorvane_types_core
