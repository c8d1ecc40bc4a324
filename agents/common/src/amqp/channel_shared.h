// ChannelShared: what a connection's I/O thread and the handles of one
// channel share about that channel (its state, its consumers, the delivery
// being received and the acknowledgement bookkeeping). The I/O thread owns
// everything here except the atomics, which handles read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ack_pacing.h"
#include "delivery_stream.h"
#include "zorvane_common/amqp/types.h"

namespace zorvane_common::amqp::detail {

// A delivery whose content (header and body frames) is still arriving.
struct IncomingDelivery {
  Delivery delivery;
  // The consumer whose tag the delivery carried; null when none had it.
  std::shared_ptr<DeliveryStream> consumer;
  // From the content header; unset until it has come.
  std::optional<std::uint64_t> body_size;
  std::uint64_t received = 0;
  // The body is read and dropped, not kept: over its consumer's limit, or
  // for a consumer that is gone.
  bool dropping = false;
};

// What the I/O thread and the channel's handles share about one channel.
struct ChannelShared {
  explicit ChannelShared(std::uint16_t channel_id) : id(channel_id) {}

  const std::uint16_t id;
  std::atomic<ChannelState> state{ChannelState::Open};
  // Used by the I/O thread only.
  std::string close_reason;
  std::uint16_t close_code = 0;  // the broker's reply code of close_reason
  std::map<std::string, std::shared_ptr<DeliveryStream>, std::less<>> consumers;
  // The delivery being received on this channel, between its basic.deliver
  // and its last body frame.
  std::optional<IncomingDelivery> incoming;

  // True while `stream` is one of this channel's consumers (not cancelled).
  bool consumes(const std::shared_ptr<DeliveryStream>& stream) const noexcept {
    if (stream == nullptr) return false;
    for (const auto& [tag, consumer] : consumers) {
      if (consumer == stream) return true;
    }
    return false;
  }

  // Acknowledgement bookkeeping, so that an ack can wait for the I/O
  // thread's next wake-up instead of causing one (see ack_can_wait).
  // The prefetch count set through this channel; 0 for none.
  std::atomic<std::uint16_t> prefetch{0};
  // The highest delivery tag handed to a consumer (written by the I/O thread).
  std::atomic<std::uint64_t> delivered_tag{0};
  // The highest tag up to which every delivery is acknowledged or rejected
  // as far as the broker knows (written by the I/O thread when it sends).
  std::atomic<std::uint64_t> settled_tag{0};

  // True while an ack may ride on the I/O thread's next wake-up, which the
  // next delivery brings, instead of causing one: see AckPacing.
  bool ack_can_wait() const noexcept {
    const std::uint64_t unsettled =
        delivered_tag.load(std::memory_order_relaxed) - settled_tag.load(std::memory_order_relaxed);
    return AckPacing::ack_may_wait(unsettled, prefetch.load(std::memory_order_relaxed));
  }
  // Records what a sent basic.ack, basic.nack or basic.reject settled. I/O
  // thread only.
  void settled(std::uint64_t delivery_tag, bool multiple) noexcept {
    const std::uint64_t before = settled_tag.load(std::memory_order_relaxed);
    if (multiple ? delivery_tag > before : delivery_tag == before + 1) {
      settled_tag.store(delivery_tag, std::memory_order_relaxed);
    }
  }
  // True when deliveries were handed out that the broker still counts as
  // unacknowledged against a prefetch count.
  bool awaits_acks() const noexcept {
    return prefetch.load(std::memory_order_relaxed) != 0 &&
           delivered_tag.load(std::memory_order_relaxed) !=
               settled_tag.load(std::memory_order_relaxed);
  }
};

}  // namespace zorvane_common::amqp::detail
