#include "../src/amqp/delivery_spares.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zorvane_common::amqp::Delivery;
using zorvane_common::amqp::detail::DeliverySpares;

Delivery handled(std::size_t body_bytes) {
  Delivery delivery;
  delivery.delivery_tag = 42;
  delivery.redelivered = true;
  delivery.exchange = "zorvane.alerts.evaluated.exchange";
  delivery.routing_key = "alerts.evaluated.tier.a";
  delivery.body.assign(body_bytes, 'x');
  delivery.body_size = body_bytes;
  delivery.body_refused = true;
  delivery.death_reason = "expired";
  delivery.stream_offset = 7;
  return delivery;
}

// A fresh delivery reuses a handled one's buffers, but nothing of the
// handled message shows through.
TEST(DeliverySpares, FreshDeliveriesReuseBuffersAndNothingElse) {
  DeliverySpares spares;
  std::vector<Delivery> used;
  used.push_back(handled(1400));
  const char* const body_buffer = used.back().body.data();
  spares.give_back(used);
  EXPECT_TRUE(used.empty());

  const Delivery fresh = spares.fresh();
  EXPECT_EQ(fresh.body.data(), body_buffer);
  EXPECT_GE(fresh.body.capacity(), 1400u);
  EXPECT_GE(fresh.exchange.capacity(), std::string("zorvane.alerts.evaluated.exchange").size());
  EXPECT_TRUE(fresh.body.empty());
  EXPECT_TRUE(fresh.exchange.empty());
  EXPECT_TRUE(fresh.routing_key.empty());
  EXPECT_EQ(fresh.delivery_tag, 0u);
  EXPECT_FALSE(fresh.redelivered);
  EXPECT_EQ(fresh.body_size, 0u);
  EXPECT_FALSE(fresh.body_refused);
  EXPECT_FALSE(fresh.death_reason);
  EXPECT_FALSE(fresh.stream_offset);

  // With no spare left, a fresh delivery is simply new.
  EXPECT_EQ(spares.fresh().body.capacity(), std::string().capacity());
}

// What is kept is bounded: at most MAX_SPARES deliveries, none with a body
// buffer over MAX_KEPT_BODY.
TEST(DeliverySpares, KeepsABoundedNumberOfSmallBuffers) {
  DeliverySpares spares;
  std::vector<Delivery> used;
  used.push_back(handled(DeliverySpares::MAX_KEPT_BODY + 1));
  for (std::size_t i = 0; i < DeliverySpares::MAX_SPARES + 10; ++i) used.push_back(handled(100));
  spares.give_back(used);
  EXPECT_TRUE(used.empty());

  std::size_t reused = 0;
  for (std::size_t i = 0; i < DeliverySpares::MAX_SPARES + 10; ++i) {
    const Delivery fresh = spares.fresh();
    EXPECT_LE(fresh.body.capacity(), DeliverySpares::MAX_KEPT_BODY);
    if (fresh.body.capacity() >= 100) ++reused;
  }
  EXPECT_EQ(reused, DeliverySpares::MAX_SPARES);
}

}  // namespace
