// settle_batch: which of a batch's deliveries are acknowledged and which
// rejected, and in which order the broker hears of it.
//
// The channel is the consumer's own and its deliveries are settled in tag
// order, so one multiple ack "every tag up to this one" names exactly a run
// of decoded deliveries: a flood costs one ack per batch instead of one per
// alert. A delivery that did not decode is rejected on its own (not
// requeued: its queue dead-letters it), after the run before it was
// acknowledged, so that no multiple ack ever covers it.
//
// Plain code without I/O: the consumer passes the broker calls in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace alert_monitor_core::consumer {

// One message to the broker about a batch.
struct Settlement {
  enum class Kind {
    AckThrough,  // basic.ack, multiple: every delivery up to `delivery_tag`
    Reject,      // basic.nack of `delivery_tag` alone, not requeued
  };
  Kind kind;
  std::uint64_t delivery_tag;

  bool operator==(const Settlement&) const = default;
};

// Walks `batch` in order. `handle(delivery)` takes each delivery (decodes it,
// passes it on) and answers whether it was accepted; `settle(Settlement)`
// is called for each message the broker must get, in the order it must get
// them. Each delivery needs a `delivery_tag` member.
template <class Delivery, class Handle, class Settle>
void settle_batch(std::span<const Delivery> batch, Handle&& handle, Settle&& settle) {
  std::optional<std::uint64_t> accepted_through;
  const auto acknowledge_run = [&] {
    if (!accepted_through) return;
    settle(Settlement{Settlement::Kind::AckThrough, *accepted_through});
    accepted_through.reset();
  };
  for (const Delivery& delivery : batch) {
    if (handle(delivery)) {
      accepted_through = delivery.delivery_tag;
      continue;
    }
    acknowledge_run();
    settle(Settlement{Settlement::Kind::Reject, delivery.delivery_tag});
  }
  acknowledge_run();
}

}  // namespace alert_monitor_core::consumer
