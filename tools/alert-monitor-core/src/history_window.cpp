/*
 * Reads durations written as digits and one unit letter, such as 90m. Both parsers take the digits
 * through one bounded reader, then require exactly one character after them, so signs, spaces and
 * compound forms like 1h30m fail. One returns seconds, the other only a verdict, and their unit
 * letters differ.
 */
#include "alert_monitor_core/history_window.h"

#include <cstdint>

namespace alert_monitor_core::history {
namespace {

// The leading digits of `text` as a number, and how many there were; at
// most `max_digits`, so the value cannot overflow.
struct Number {
  std::uint64_t value = 0;
  std::size_t digits = 0;
};

std::optional<Number> leading_number(std::string_view text, std::size_t max_digits) noexcept {
  Number number;
  while (number.digits < text.size() && text[number.digits] >= '0' && text[number.digits] <= '9') {
    // One digit too many refuses the text rather than cutting it short; leading zeros count as
    // digits.
    if (number.digits == max_digits) return std::nullopt;
    number.value = number.value * 10 + static_cast<std::uint64_t>(text[number.digits] - '0');
    ++number.digits;
  }
  if (number.digits == 0) return std::nullopt;
  return number;
}

}  // namespace

std::optional<std::chrono::seconds> parse_since(std::string_view text) noexcept {
  if (text == "0") return std::chrono::seconds(0);
  const auto number = leading_number(text, 12);
  if (!number || number->digits + 1 != text.size()) return std::nullopt;
  std::uint64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
    case 'D':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  const auto limit = static_cast<std::uint64_t>(MAX_SINCE.count());
  // Dividing the limit avoids a product that is too large: 90m passes if 90 <= limit / 60, then
  // gives 5400 seconds.
  if (number->value > limit / unit) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(number->value * unit));
}

bool valid_max_age(std::string_view text) noexcept {
  const auto number = leading_number(text, 9);
  // Zero is refused with any unit, and case matters: 7D passes, 7d does not.
  if (!number || number->value == 0 || number->digits + 1 != text.size()) return false;
  switch (text.back()) {
    case 'Y':
    case 'M':
    case 'D':
    case 'h':
    case 'm':
    case 's':
      return true;
    default:
      return false;
  }
}

}  // namespace alert_monitor_core::history
