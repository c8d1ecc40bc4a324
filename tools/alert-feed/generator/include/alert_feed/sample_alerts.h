// SampleAlerts: deterministic, realistic sample messages.
//
// Produces the JSON texts that the alert pipeline publishes (evaluated
// alerts) and that the alert server forwards (news contexts), for the demo
// feed, the load tests and the benchmarks. Every message is a pure function
// of (seed, index): message i can be made on its own, in any order, on any
// thread, and is byte for byte the same on every run and machine.
//
// Evaluated alerts cycle through the six alert kinds (index % 6), mix the
// three quality tiers, carry most optional keys (a few are left out or null
// at random, as real publishers do) and are 1 to 1.5 KB long.
//
// Thread safety: immutable after construction; all members are const.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace alert_feed {

class SampleAlerts {
 public:
  explicit SampleAlerts(std::uint64_t seed = 1) noexcept : seed_(seed) {}

  // The evaluated alert number `index` of this seed's sequence, as one JSON
  // object. Timestamps start at 2024-03-01T14:30:00Z and advance about a
  // quarter of a second per index.
  std::string evaluated_alert_json(std::uint64_t index) const;

  // Messages 0 .. count-1 of evaluated_alert_json.
  std::vector<std::string> evaluated_alert_corpus(std::size_t count) const;

  // The ticker symbol of evaluated_alert_json(index).
  std::string_view symbol(std::uint64_t index) const;

  // A news context for `symbol` (any text; JSON-escaped as needed), number
  // `index` of this seed's sequence: mostly with breaking news and one to
  // three articles, sometimes without news.
  std::string news_context_json(std::string_view symbol, std::uint64_t index) const;

 private:
  std::uint64_t seed_;
};

}  // namespace alert_feed
