// StreamPosition: where the reader of a history stream stands, and where
// each connection starts reading.
//
// The first connection reads from `since` ago (x-stream-offset a
// timestamp), or from the next record when `since` is zero. Every later one
// resumes after the last record taken (its offset plus one), so that nothing
// is missed and nothing shown twice for as long as the stream keeps it; with
// no record taken yet, from the first connection's point again.
//
// Plain code without I/O, so the choices are tested without a broker.
//
// Thread safety: a value; the source's task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "zorvane_common/amqp/types.h"
#include "zorvane_types_core/datetime.h"

namespace alert_monitor_core::consumer {

class StreamPosition {
 public:
  using SystemClock = std::chrono::system_clock;

  // `since`: how far back the first connection reads (0: from the next
  // record on).
  explicit StreamPosition(std::chrono::seconds since = std::chrono::seconds(0)) : since_(since) {}

  // The x-stream-offset of the next connection, made at `now`.
  zorvane_common::amqp::FieldValue start_offset(SystemClock::time_point now);

  // A connection has started reading at `now`: what the stream kept from
  // before it (the history asked for, or what came while the source was
  // away) is caught up on first. Returns whether there is such a catch-up.
  bool begin_reading(SystemClock::time_point now);

  // Whether the record at `offset` is new (records without an offset
  // always are); a new one becomes the last taken.
  bool take(std::optional<std::int64_t> offset) noexcept;

  // What becomes of an alert of time `time` read now: skipped (older than
  // the point the stream was read from; the broker starts at the chunk that
  // holds it), shown late (history), or shown live. The first alert of the
  // present ends the catch-up, as does caught_up().
  enum class Verdict { Skip, Late, Live };
  Verdict judge(zorvane_types_core::UtcDateTime time) noexcept;

  // Ends the catch-up (the stream went quiet: the present is reached).
  // Returns whether one was under way.
  bool caught_up() noexcept;

  bool catching_up() const noexcept { return catching_up_; }
  std::optional<std::int64_t> last_offset() const noexcept { return last_offset_; }

 private:
  std::chrono::seconds since_;
  std::optional<std::int64_t> last_offset_;
  // Where the first connection read from, until a record is taken.
  std::optional<SystemClock::time_point> read_from_;
  bool read_before_ = false;
  bool catching_up_ = false;
  zorvane_types_core::UtcDateTime live_from_{};
  std::optional<zorvane_types_core::UtcDateTime> skip_before_;
};

}  // namespace alert_monitor_core::consumer
