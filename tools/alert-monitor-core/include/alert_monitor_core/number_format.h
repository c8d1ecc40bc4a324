// Short forms of share counts and market capitalisations for the display.
//
// Fixed-point rounding is to the nearest on the exact binary value, ties to
// the even digit (2.5 → "2", 1.25 → "1.2"); no separators, no exponents.
#pragma once

#include <cstdint>
#include <string>

namespace alert_monitor_core::formatter {

// 1,250,000,000 → "1.2B"; 12,345,678 → "12.3M"; 1,500 → "2K"; ≤ 999 (and
// every negative count) → plain decimal.
std::string format_float(std::int64_t count);

// 45,670,000,000 → "$45.7B"; 2,600,000 → "$3M"; 1,000 → "$1K"; below 1,000
// or negative → "$" and the value with no decimals.
std::string format_market_cap(double value);

// Volume in short form: > 999,999 → "{:.1}M"; > 999 → "{:.0}K"; else plain.
// There is no billions step: 2,500,000,000 → "2500.0M".
std::string format_volume(std::int64_t volume);

}  // namespace alert_monitor_core::formatter
