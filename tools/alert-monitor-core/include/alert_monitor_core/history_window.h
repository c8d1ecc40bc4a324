// How far back the history stream reaches: the --since duration and the
// stream's x-max-age.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace alert_monitor_core::history {

// The longest --since accepted: ten years, far beyond any stream's age and
// far from overflowing a time point.
inline constexpr std::chrono::seconds MAX_SINCE{std::chrono::hours(24 * 3660)};

// A --since value: a whole decimal number followed by s, m, h, d or D
// ("90s", "30m", "2h", "1D"), or "0" alone (from now on, as is "0s").
// nullopt for anything else, a unit missing or unknown, or a span beyond
// MAX_SINCE.
std::optional<std::chrono::seconds> parse_since(std::string_view text) noexcept;

// True for a value that RabbitMQ takes as a stream's x-max-age: a positive
// whole decimal number of at most 9 digits followed by Y, M, D, h, m or s
// ("1D", "7D", "12h").
bool valid_max_age(std::string_view text) noexcept;

}  // namespace alert_monitor_core::history
