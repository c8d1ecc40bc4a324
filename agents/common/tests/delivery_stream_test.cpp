// The bound on what a consumer's stream holds before the I/O thread stops
// reading the socket: a count, and bytes.
#include "../src/amqp/delivery_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using zorvane_common::amqp::Delivery;
using zorvane_common::amqp::detail::DeliveryQueue;
using zorvane_common::amqp::detail::DeliveryStream;
using zorvane_common::amqp::detail::MAX_QUEUED_BYTES;
using zorvane_common::amqp::detail::MAX_QUEUED_DELIVERIES;
using zorvane_common::amqp::detail::queued_size;

Delivery delivery_of(std::size_t body_bytes) {
  Delivery delivery;
  delivery.exchange = "alerts";
  delivery.routing_key = "alerts.a";
  delivery.body.assign(body_bytes, 'x');
  delivery.body_size = body_bytes;
  return delivery;
}

// Pushes deliveries of `body_bytes` until the stream is full; returns how
// many it took (0 when it never filled within `most`).
std::size_t pushes_until_full(DeliveryStream& stream, std::size_t body_bytes, std::size_t most) {
  for (std::size_t pushed = 1; pushed <= most; ++pushed) {
    stream.push(delivery_of(body_bytes));
    if (stream.full()) return pushed;
  }
  return 0;
}

TEST(DeliveryStreamBound, FullByCountOrByBytesAndRoomOnceTaken) {
  const std::size_t one_mib = std::size_t{1} << 20;
  const struct {
    std::size_t body_bytes;
    std::size_t full_after;
  } cases[] = {
      {0, MAX_QUEUED_DELIVERIES},
      {100, MAX_QUEUED_DELIVERIES},
      // 1 MiB bodies: the bytes bound comes long before the count.
      {one_mib, (MAX_QUEUED_BYTES + queued_size(delivery_of(one_mib)) - 1) /
                    queued_size(delivery_of(one_mib))},
  };
  for (const auto& c : cases) {
    int room = 0;
    auto stream = std::make_shared<DeliveryStream>(true, 0, [&] { ++room; });
    EXPECT_EQ(pushes_until_full(*stream, c.body_bytes, MAX_QUEUED_DELIVERIES + 1), c.full_after)
        << c.body_bytes;
    std::vector<Delivery> taken;
    stream->take_queued(taken);
    EXPECT_FALSE(stream->full()) << c.body_bytes;
    EXPECT_EQ(room, 1) << c.body_bytes;
    // The count starts again from nothing.
    EXPECT_EQ(pushes_until_full(*stream, c.body_bytes, MAX_QUEUED_DELIVERIES + 1), c.full_after)
        << c.body_bytes;
  }
}

// The queue stays first in, first out whether it empties now and then or
// never does (a consumer that always leaves a few behind, so that the taken
// front is dropped as it goes), and after a burst larger than the room it
// keeps.
TEST(DeliveryQueue, KeepsTheOrderHoweverItIsTaken) {
  DeliveryQueue queue;
  std::uint64_t pushed = 0;
  std::uint64_t taken = 0;
  auto push = [&] {
    Delivery delivery;
    delivery.delivery_tag = ++pushed;
    queue.push_back(std::move(delivery));
  };
  auto take = [&] {
    ASSERT_FALSE(queue.empty());
    EXPECT_EQ(queue.pop_front().delivery_tag, ++taken);
  };
  for (int i = 0; i < 3; ++i) push();
  for (int i = 0; i < 1000; ++i) {  // never emptied: always three behind
    push();
    take();
  }
  EXPECT_EQ(queue.size(), 3u);
  for (int i = 0; i < 500; ++i) push();  // a burst, then taken whole
  std::vector<Delivery> rest;
  queue.move_all_to(rest);
  EXPECT_TRUE(queue.empty());
  ASSERT_EQ(rest.size(), 503u);
  for (const Delivery& delivery : rest) EXPECT_EQ(delivery.delivery_tag, ++taken);
  push();
  take();
  EXPECT_TRUE(queue.empty());
}

}  // namespace
