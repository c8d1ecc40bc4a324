// Date-times of the alert messages.
//
// Messages carry RFC 3339 texts with an offset; they are held as UTC instants
// with nanosecond resolution. Display rows hold some times "in the local time
// zone": a LocalDateTime is the instant plus the local UTC offset that applied
// to it when it was converted, so formatting needs no time-zone lookup.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane_types_core {

using UtcDateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct LocalDateTime {
  UtcDateTime utc{};
  std::int32_t utc_offset_seconds = 0;  // local wall time = utc + offset

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// Parses an RFC 3339 date-time ("2024-03-01T14:30:05.25Z", "...+01:00"):
// date, 'T' (or 't' / ' '), time with optional fraction of 1 to 9 digits, then
// 'Z' (or 'z') or a signed "hh:mm" offset. Validates every field (month days,
// leap years, hour < 24, minute and offset ranges). Returns nullopt on any
// deviation; never reads past `text`.
std::optional<UtcDateTime> parse_rfc3339(std::string_view text) noexcept;

// Converts an instant to the machine's local zone (localtime_r, honours TZ).
LocalDateTime to_local(UtcDateTime utc) noexcept;

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": the fraction only when
// it is not zero, with the fewest of 3, 6 or 9 digits that show it exactly.
std::string format_rfc3339_utc(UtcDateTime utc);
// The same text written into `out`, without allocating; the view is into `out`.
using Rfc3339Text = std::array<char, 40>;
std::string_view format_rfc3339_utc(UtcDateTime utc, Rfc3339Text& out) noexcept;

// Writes "HH:MM:SS" of the local wall time into out[0..8).
void format_hms(const LocalDateTime& time, char out[8]) noexcept;

// Writes "mm/dd" of the UTC date into out[0..5).
void format_month_day_utc(UtcDateTime utc, char out[5]) noexcept;

}  // namespace zorvane_types_core
