// How the broker source turns each kind of delivery into alert events and
// settles it with the broker: the live deliveries of its own queue, the
// alerts that come back from its dead-letter queue, and the records of a
// history stream.
//
// Plain code over a consumer's batch: the broker calls are queued on the
// consumer's channel, never awaited.
//
// Thread safety: the source's task only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "alert_monitor_core/alert_channel.h"
#include "alert_monitor_core/log_throttle.h"
#include "alert_monitor_core/message_tap.h"
#include "stream_position.h"
#include "zorvane_common/amqp/consumer.h"
#include "zorvane_types_core/datetime.h"

namespace alert_monitor_core::consumer {

// Sends `event`; a receiver that has gone away is no failure of the
// consumer.
void send(const events::AlertSender& events, events::AlertEvent event);

// The bodies of the last alerts shown, as 64-bit hashes: an alert that the
// broker hands over again is not shown twice. That happens when deliveries
// were shown but their acknowledgement was lost with the connection: the
// broker requeues them, then delivers them again (redelivered) or, once
// they have waited out the queue's TTL, dead-letters them.
class RecentBodies {
 public:
  // More than the deliveries a consumer may hold unacknowledged (the
  // prefetch window and what waits in the bridge).
  static constexpr std::size_t CAPACITY = 8192;

  static std::uint64_t hash(std::string_view body) noexcept;

  // Remembers `hash`, forgetting the oldest beyond CAPACITY.
  void remember(std::uint64_t hash);
  // A walk over what is remembered: only for the few deliveries that may be
  // repeats (redelivered or dead-lettered), never for every one.
  bool contains(std::uint64_t hash) const noexcept;

 private:
  std::vector<std::uint64_t> ring_;
  std::size_t next_ = 0;
};

// What the handlers share for one run of the source.
struct DeliveryContext {
  const events::AlertSender& events;
  LogThrottle& parse_failures;
  LogThrottle& dead_letter_drops;
  MessageTap* tap = nullptr;  // sees every body handed on, when recording
  RecentBodies& recent;
};

// Deliveries of the source's own queue: each decoded alert becomes an
// Evaluated event and is acknowledged; one that does not decode is logged
// ("Failed to parse evaluated alert: {}") and rejected into the dead-letter
// queue. A redelivered alert already shown is acknowledged and not shown.
void handle_live_batch(zorvane_common::amqp::Consumer& consumer,
                       const std::vector<zorvane_common::amqp::Delivery>& batch,
                       DeliveryContext& context);

// Deliveries of the source's dead-letter queue, all acknowledged: one that
// expired unseen (x-death reason "expired") becomes a late Evaluated event,
// unless it was shown already; one rejected because it did not decode
// (reason "rejected") is dropped with a log line; it was logged in full when
// it was rejected.
void handle_dead_letter_batch(zorvane_common::amqp::Consumer& consumer,
                              const std::vector<zorvane_common::amqp::Delivery>& batch,
                              DeliveryContext& context);

// Ends a catch-up under way, and says so with CatchingUp{false}.
void caught_up(StreamPosition& position, const events::AlertSender& events);

// Records of the history stream, all acknowledged (a stream keeps them
// regardless; the acknowledgements only let the broker send more): each new
// record's alert becomes an Evaluated event, late while catching up (see
// StreamPosition::judge); a record taken before is skipped; one that does
// not decode is logged and skipped, as a stream cannot dead-letter it.
void handle_stream_batch(zorvane_common::amqp::Consumer& consumer,
                         const std::vector<zorvane_common::amqp::Delivery>& batch,
                         DeliveryContext& context, StreamPosition& position);

}  // namespace alert_monitor_core::consumer
