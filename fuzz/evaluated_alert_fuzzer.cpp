// Feeds arbitrary bytes to EvaluatedAlert::from_json_bytes. Beyond "no crash,
// no leak, no undefined behaviour" it checks that a decoded timestamp
// survives a round trip through the RFC 3339 formatter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zorvane_types_alerts/evaluated_alert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = std::span<const char>(reinterpret_cast<const char*>(data), size);
  const auto alert = zorvane_types_alerts::EvaluatedAlert::from_json_bytes(body);
  if (!alert) {
    if (alert.error().message.empty()) std::abort();
    return 0;
  }
  const auto timestamp = alert->enriched.alert.timestamp;
  const auto round_trip =
      zorvane_types_core::parse_rfc3339(zorvane_types_core::format_rfc3339_utc(timestamp));
  if (round_trip != timestamp) std::abort();
  return 0;
}
