/*
 * Recycles string buffers through a mutex-guarded stack: handled deliveries go in at the back, and
 * the newest spare is taken first.
 */
#include "delivery_spares.h"

#include <utility>

namespace zorvane_common::amqp::detail {

void DeliverySpares::give_back(std::vector<Delivery>& used) {
  {
    std::lock_guard lock(mutex_);
    if (spares_.capacity() < MAX_SPARES) spares_.reserve(MAX_SPARES);
    for (Delivery& delivery : used) {
      // With 60 spares held and 10 small deliveries returned, 4 are kept and 6 are left for the
      // clear below.
      if (spares_.size() == MAX_SPARES) break;
      if (delivery.body.capacity() > MAX_KEPT_BODY) continue;
      spares_.push_back(std::move(delivery));
    }
  }
  used.clear();  // frees what was not kept, outside the lock
}

Delivery DeliverySpares::fresh() {
  Delivery spare;
  {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return spare;
    spare = std::move(spares_.back());
    spares_.pop_back();
  }
  // Only the three strings move over, and clearing them drops the old text but keeps the capacity.
  Delivery delivery;
  delivery.exchange = std::move(spare.exchange);
  delivery.exchange.clear();
  delivery.routing_key = std::move(spare.routing_key);
  delivery.routing_key.clear();
  delivery.body = std::move(spare.body);
  delivery.body.clear();
  return delivery;
}

}  // namespace zorvane_common::amqp::detail
