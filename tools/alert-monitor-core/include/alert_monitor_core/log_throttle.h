// LogThrottle: at most one log line per interval for one kind of line.
//
// Lines written once per received message (a message that does not decode, a
// ping) would let a feed fill the log, which lives in /tmp, as fast as it can
// send. Each such kind of line gets a throttle: the first line goes out, the
// ones that follow within the interval are dropped and counted, and the next
// line written carries the count:
//
//   if (const auto dropped = parse_failures.admit(now)) {
//     spdlog::warn("Failed to parse ...: {}{}", text, suppressed_note(*dropped));
//   }
//
// Thread safety: not thread-safe; one task uses a throttle.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace alert_monitor_core {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // `interval` is the shortest time between two written lines; zero lets
  // every line through.
  explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1)) noexcept
      : interval_(interval) {}

  // Whether a line may be written at `now` (times must not go backwards).
  // When it may, returns how many lines were dropped since the last one
  // written; otherwise returns nothing and counts the line as dropped.
  std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now()) noexcept;

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_written_;
  std::uint64_t dropped_ = 0;
};

// " (N similar messages suppressed)" for a count above zero, else "".
std::string suppressed_note(std::uint64_t dropped);

}  // namespace alert_monitor_core
