// Feeds arbitrary text to the RFC 3339 parser; whatever it accepts must
// format and parse back to the same instant, and convert to local time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zorvane_types_core/datetime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = zorvane_types_core::parse_rfc3339(text);
  if (!parsed) return 0;
  const std::string formatted = zorvane_types_core::format_rfc3339_utc(*parsed);
  if (zorvane_types_core::parse_rfc3339(formatted) != parsed) std::abort();
  const auto local = zorvane_types_core::to_local(*parsed);
  char hms[8];
  zorvane_types_core::format_hms(local, hms);
  char month_day[5];
  zorvane_types_core::format_month_day_utc(*parsed, month_day);
  return 0;
}
