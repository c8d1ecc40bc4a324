// Feeds arbitrary bytes to EvaluatedAlert::from_json_bytes and to the viewing
// decode. Beyond "no crash, no leak, no undefined behaviour" it checks that
// both decoders agree (the same alert field by field, or the same error) and
// that a decoded timestamp survives a round trip through the RFC 3339
// formatter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "support/evaluated_alert_match.h"
#include "zorvane_types_alerts/evaluated_alert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvane_types_alerts;
  const auto body = std::span<const char>(reinterpret_cast<const char*>(data), size);
  const auto alert = EvaluatedAlert::from_json_bytes(body);
  const auto viewed = decode_evaluated_alert_view(body, [&](const EvaluatedAlertView& view) {
    if (!alert || !zorvane_test::evaluated_alert_mismatches(*alert, view).empty()) std::abort();
  });
  if (viewed.has_value() != alert.has_value()) std::abort();
  if (!alert) {
    if (alert.error().message.empty()) std::abort();
    if (viewed.error().message != alert.error().message) std::abort();
    return 0;
  }
  const auto timestamp = alert->enriched.alert.timestamp;
  const auto round_trip =
      zorvane_types_core::parse_rfc3339(zorvane_types_core::format_rfc3339_utc(timestamp));
  if (round_trip != timestamp) std::abort();
  return 0;
}
