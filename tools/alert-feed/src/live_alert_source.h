// LiveAlertSource: the deterministic sample alerts, happening now.
//
// The generator (alert_feed/sample_alerts.h) decides everything about a
// message: symbol, kind, tier, prices, enrichment, evaluation, news. Its
// times start in the past at a fixed date; a live feed moves every date-time
// of a message by the same amount so that the message's "timestamp" is
// `now` (times inside it keep their distance to it: a first break two
// minutes earlier stays two minutes earlier).
//
// Thread safety: none; one owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "alert_feed/sample_alerts.h"
#include "zorvane_types_core/datetime.h"

namespace alert_feed {

class LiveAlertSource {
 public:
  explicit LiveAlertSource(std::uint64_t seed) : samples_(seed) {}

  // The next evaluated alert of the sequence as JSON, raised at `now`.
  std::string next_alert_json(zorvane_types_core::UtcDateTime now);

  // A news context for `symbol` as JSON, computed at `now`; the next of the
  // news sequence.
  std::string next_news_json(std::string_view symbol, zorvane_types_core::UtcDateTime now);

 private:
  SampleAlerts samples_;
  std::uint64_t alert_index_ = 0;
  std::uint64_t news_index_ = 0;
};

// Moves every RFC 3339 date-time string value of the JSON object `json` by
// the distance from its top-level "timestamp" to `now`, and writes the moved
// values as UTC with microseconds where they had a fraction. Returns `json`
// unchanged when it has no readable "timestamp".
std::string restamp_json(std::string_view json, zorvane_types_core::UtcDateTime now);

}  // namespace alert_feed
