// Test access to a pool's slot channels and connection. Reads without the
// pool's locks: use only while no other task works on the pool.
#pragma once

#include "zorvane_common/rabbitmq.h"

namespace zorvane_common::rabbitmq {

struct RabbitMQPoolTestAccess {
  static amqp::Channel slot_channel(RabbitMQPool& pool, std::size_t index) {
    return pool.slots_.at(index)->channel;
  }
  static amqp::Connection connection(RabbitMQPool& pool) { return pool.connection_; }
};

}  // namespace zorvane_common::rabbitmq
