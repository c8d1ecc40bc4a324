// DeliverySpares: the buffers of handled deliveries, kept for the next ones.
//
// Every delivery carries its body, exchange and routing key in strings of
// its own; made afresh, a steady feed costs an allocation or two per message
// on the I/O thread and as many frees on the consumer's. The consumer hands
// the deliveries it has handled back instead, and the I/O thread builds the
// next deliveries on their buffers. Only buffers are reused: a fresh
// delivery starts from default values, so nothing of a handled message can
// show through in the next one.
//
// Thread safety: give_back() and fresh() may run concurrently.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "zorvane_common/amqp/consumer.h"

namespace zorvane_common::amqp::detail {

class DeliverySpares {
 public:
  // Deliveries kept: a prefetch window's worth at the usual settings.
  static constexpr std::size_t MAX_SPARES = 64;
  // A body buffer larger than this (left by a rare large message) is freed.
  static constexpr std::size_t MAX_KEPT_BODY = 64 * 1024;

  // Keeps the buffers of `used`, as many as there is room for, and empties
  // it; the rest are freed.
  void give_back(std::vector<Delivery>& used);

  // A delivery with default values throughout, whose strings are empty but
  // reuse a spare's buffers when there is one.
  Delivery fresh();

 private:
  std::mutex mutex_;
  std::vector<Delivery> spares_;
};

}  // namespace zorvane_common::amqp::detail
