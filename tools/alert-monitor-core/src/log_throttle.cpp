/*
 * Lets a message through at most once per interval and reports how many were held back since.
 */
#include "alert_monitor_core/log_throttle.h"

#include <fmt/format.h>

namespace alert_monitor_core {

std::optional<std::uint64_t> LogThrottle::admit(Clock::time_point now) noexcept {
  if (last_written_ && now - *last_written_ < interval_) {
    // last_written_ stays put, so a steady flood cannot postpone the next line.
    ++dropped_;
    return std::nullopt;
  }
  last_written_ = now;
  const std::uint64_t dropped = dropped_;
  dropped_ = 0;
  return dropped;
}

std::string suppressed_note(std::uint64_t dropped) {
  if (dropped == 0) return {};
  return fmt::format(" ({} similar messages suppressed)", dropped);
}

}  // namespace alert_monitor_core
