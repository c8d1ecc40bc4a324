#include "delivery_handling.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>

#include "alert_monitor_core/row_builder.h"
#include "alert_monitor_core/text_escape.h"
#include "batch_settlement.h"
#include "zorvane_common/rabbitmq.h"
#include "zorvane_types_alerts/evaluated_alert.h"
#include "zorvane_types_core/message_limits.h"
#include "zorvane_types_json/errors.h"

namespace alert_monitor_core::consumer {

namespace amqp = zorvane_common::amqp;
using formatter::AlertRow;

namespace {

void log_ack_failure(const amqp::ClientError& error) {
  spdlog::error("Failed to ack message: {}", error.text);
}

std::string_view body_of(const amqp::Delivery& delivery) noexcept {
  return {delivery.body.data(), delivery.body.size()};
}

// A body over the limit was dropped by the bridge from its content header,
// unread; it fails as the decoder fails any body over the limit.
static_assert(zorvane_common::rabbitmq::MAX_BODY_BYTES == zorvane_types_core::MAX_MESSAGE_BYTES);
// The row of the alert a delivery carries. The alert is decoded as views into
// the parsed body and the row copies what it keeps: one allocation per alert.
zorvane_types_core::DecodeResult<AlertRow> decode(const amqp::Delivery& delivery) {
  if (delivery.body_refused) return zorvane_types_json::message_too_large(delivery.body_size);
  zorvane_types_core::DecodeResult<AlertRow> row(boost::system::in_place_value);
  const auto decoded = zorvane_types_alerts::decode_evaluated_alert_view(
      std::span<const char>(delivery.body.data(), delivery.body.size()),
      [&](const zorvane_types_alerts::EvaluatedAlertView& alert) {
        *row = formatter::from_evaluated(alert);
      });
  if (!decoded) row = decoded.error();
  return row;
}

void record(DeliveryContext& context, const amqp::Delivery& delivery) {
  if (context.tap && !delivery.body_refused) {
    context.tap->on_message(MessageOrigin::Amqp, body_of(delivery));
  }
}

void log_parse_failure(DeliveryContext& context, const std::string& message) {
  // The reader quotes text from the message itself: escaped for the log.
  if (const auto dropped = context.parse_failures.admit()) {
    spdlog::error("Failed to parse evaluated alert: {}{}", text_escape::for_log(message),
                  suppressed_note(*dropped));
  }
}

// One multiple ack for the whole batch: every delivery of it is settled.
void acknowledge_all(amqp::Consumer& consumer, const std::vector<amqp::Delivery>& batch) {
  if (batch.empty()) return;
  consumer.channel().basic_ack_detached(batch.back().delivery_tag, /*multiple=*/true,
                                        &log_ack_failure);
}

}  // namespace

void send(const events::AlertSender& events, events::AlertEvent event) {
  (void)events.send(std::move(event));
}

std::uint64_t RecentBodies::hash(std::string_view body) noexcept {
  return std::hash<std::string_view>{}(body);
}

void RecentBodies::remember(std::uint64_t hash) {
  if (ring_.size() < CAPACITY) {
    ring_.push_back(hash);
    return;
  }
  ring_[next_] = hash;
  next_ = (next_ + 1) % CAPACITY;
}

bool RecentBodies::contains(std::uint64_t hash) const noexcept {
  return std::find(ring_.begin(), ring_.end(), hash) != ring_.end();
}

// Acks and rejects are queued to the connection's thread, not awaited: the
// next batch is taken at once, and the broker still hears of every ack
// after its event went out (see settle_batch).
void handle_live_batch(amqp::Consumer& consumer, const std::vector<amqp::Delivery>& batch,
                       DeliveryContext& context) {
  const auto handle = [&](const amqp::Delivery& delivery) {
    const std::uint64_t hash = RecentBodies::hash(body_of(delivery));
    // Shown before the connection that should have acknowledged it was lost.
    if (delivery.redelivered && !delivery.body_refused && context.recent.contains(hash)) {
      return true;
    }
    record(context, delivery);
    auto alert = decode(delivery);
    if (alert) {
      context.recent.remember(hash);
      send(context.events, events::Evaluated{std::move(*alert)});
      return true;
    }
    log_parse_failure(context, alert.error().message);
    return false;
  };
  const auto settle = [&](const Settlement& settlement) {
    if (settlement.kind == Settlement::Kind::AckThrough) {
      consumer.channel().basic_ack_detached(settlement.delivery_tag, /*multiple=*/true,
                                            &log_ack_failure);
    } else {
      // A failed rejection changes nothing for the consumer.
      consumer.channel().basic_nack_detached(settlement.delivery_tag, false, false);
    }
  };
  settle_batch(std::span<const amqp::Delivery>(batch), handle, settle);
}

void handle_dead_letter_batch(amqp::Consumer& consumer, const std::vector<amqp::Delivery>& batch,
                              DeliveryContext& context) {
  for (const amqp::Delivery& delivery : batch) {
    if (delivery.death_reason == "rejected") {
      if (const auto dropped = context.dead_letter_drops.admit()) {
        spdlog::warn("Dropped a dead-lettered message that did not decode{}",
                     suppressed_note(*dropped));
      }
      continue;
    }
    // Expired unseen (or dead-lettered for a reason of the broker's own):
    // late, but not lost.
    const std::uint64_t hash = RecentBodies::hash(body_of(delivery));
    if (!delivery.body_refused && context.recent.contains(hash)) continue;
    record(context, delivery);
    auto alert = decode(delivery);
    if (!alert) {
      log_parse_failure(context, alert.error().message);
      continue;
    }
    context.recent.remember(hash);
    send(context.events, events::Evaluated{std::move(*alert), /*late=*/true});
  }
  acknowledge_all(consumer, batch);
}

void caught_up(StreamPosition& position, const events::AlertSender& events) {
  if (position.caught_up()) send(events, events::CatchingUp{false});
}

void handle_stream_batch(amqp::Consumer& consumer, const std::vector<amqp::Delivery>& batch,
                         DeliveryContext& context, StreamPosition& position) {
  for (const amqp::Delivery& delivery : batch) {
    if (!position.take(delivery.stream_offset)) continue;
    auto alert = decode(delivery);
    if (!alert) {
      record(context, delivery);
      log_parse_failure(context, alert.error().message);
      continue;
    }
    const bool was_catching_up = position.catching_up();
    const auto verdict = position.judge(alert->timestamp.utc);
    if (verdict == StreamPosition::Verdict::Skip) continue;
    if (was_catching_up && !position.catching_up()) {
      send(context.events, events::CatchingUp{false});
    }
    record(context, delivery);
    send(context.events,
         events::Evaluated{std::move(*alert), verdict == StreamPosition::Verdict::Late});
  }
  acknowledge_all(consumer, batch);
}

}  // namespace alert_monitor_core::consumer
