#include "stream_position.h"

#include <algorithm>
#include <string>

namespace alert_monitor_core::consumer {

namespace amqp = zorvane_common::amqp;

namespace {

zorvane_types_core::UtcDateTime utc(StreamPosition::SystemClock::time_point time) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(time);
}

}  // namespace

amqp::FieldValue StreamPosition::start_offset(SystemClock::time_point now) {
  if (last_offset_) return std::int64_t{*last_offset_ + 1};
  if (!read_from_) {
    read_from_ = now - since_;
    if (since_.count() == 0) return amqp::LongString{"next"};
  }
  // The broker's timestamps count whole seconds: rounding down starts no
  // later than asked.
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(*read_from_).time_since_epoch().count();
  return amqp::Timestamp{static_cast<std::uint64_t>(std::max<std::int64_t>(0, seconds))};
}

bool StreamPosition::begin_reading(SystemClock::time_point now) {
  const bool first = !read_before_;
  read_before_ = true;
  live_from_ = utc(now);
  skip_before_.reset();
  // Read from a point in time, the broker starts at the chunk that holds
  // it: older records are skipped by their alert's time. ("next" reads
  // only what comes, whatever time its alerts carry.)
  if (!last_offset_ && read_from_ && (!first || since_.count() > 0)) {
    skip_before_ = utc(*read_from_);
  }
  catching_up_ = !first || since_.count() > 0;
  return catching_up_;
}

bool StreamPosition::take(std::optional<std::int64_t> offset) noexcept {
  if (!offset) return true;
  if (last_offset_ && *offset <= *last_offset_) return false;
  last_offset_ = offset;
  return true;
}

StreamPosition::Verdict StreamPosition::judge(zorvane_types_core::UtcDateTime time) noexcept {
  if (skip_before_ && time < *skip_before_) return Verdict::Skip;
  if (catching_up_ && time >= live_from_) caught_up();
  return catching_up_ ? Verdict::Late : Verdict::Live;
}

bool StreamPosition::caught_up() noexcept {
  if (!catching_up_) return false;
  catching_up_ = false;
  // Past the history, every alert is shown whatever its time says.
  skip_before_.reset();
  return true;
}

}  // namespace alert_monitor_core::consumer
