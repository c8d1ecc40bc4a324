#include "alert_monitor_core/number_format.h"

#include <fmt/format.h>

namespace alert_monitor_core::formatter {

// {fmt} formats fixed-point from the exact binary value and breaks exact ties
// towards the even digit, which is the rounding the screen promises.

std::string format_float(std::int64_t count) {
  if (count > 999'999'999) return fmt::format("{:.1f}B", static_cast<double>(count) / 1e9);
  if (count > 999'999) return fmt::format("{:.1f}M", static_cast<double>(count) / 1e6);
  if (count > 999) return fmt::format("{:.0f}K", static_cast<double>(count) / 1e3);
  return fmt::format("{}", count);
}

std::string format_market_cap(double value) {
  if (value >= 1e9) return fmt::format("${:.1f}B", value / 1e9);
  if (value >= 1e6) return fmt::format("${:.0f}M", value / 1e6);
  if (value >= 1e3) return fmt::format("${:.0f}K", value / 1e3);
  return fmt::format("${:.0f}", value);
}

std::string format_volume(std::int64_t volume) {
  if (volume > 999'999) return fmt::format("{:.1f}M", static_cast<double>(volume) / 1e6);
  if (volume > 999) return fmt::format("{:.0f}K", static_cast<double>(volume) / 1e3);
  return fmt::format("{}", volume);
}

}  // namespace alert_monitor_core::formatter
