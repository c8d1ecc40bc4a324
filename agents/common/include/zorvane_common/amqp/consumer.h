// Consumer: the deliveries of one basic.consume, as an awaitable stream.
//
// The stream ends (next() gives nullopt) when the broker cancels the consumer
// (for example because its queue was deleted) or the channel is closed by
// this program; it fails (next() gives an error) when the broker closes the
// channel or the connection, or the connection is lost. Deliveries received
// before the end are still handed out first.
//
// Releasing the Consumer cancels it at the broker (in the background) and
// releases its channel handle.
//
// Thread safety: next() is called by one coroutine at a time; the other
// members may be used from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_common/amqp/channel.h"
#include "zorvane_common/amqp/types.h"

namespace zorvane_common::amqp {

namespace detail {
class DeliveryStream;
}

struct Delivery {
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  std::string body;
};

class Consumer {
 public:
  Consumer(Consumer&&) noexcept;
  Consumer& operator=(Consumer&&) noexcept;
  ~Consumer();

  // The next delivery; nullopt at the end of the stream; an error when the
  // stream failed. Waiting reacts to cancellation (the wait ends with the
  // error "operation cancelled" and no delivery is lost).
  boost::asio::awaitable<Result<std::optional<Delivery>>> next();
  // Waits like next(), then appends to `out` every delivery queued by then,
  // in order. True when deliveries were appended; false at the end of the
  // stream; an error when the stream failed. `out` must outlive the wait.
  boost::asio::awaitable<Result<bool>> next_batch(std::vector<Delivery>& out);

  // The channel the consumer runs on, for acknowledging its deliveries.
  Channel& channel() noexcept { return channel_; }
  const std::string& consumer_tag() const noexcept { return tag_; }

 private:
  friend class Channel;
  Consumer(Channel channel, std::string tag, std::shared_ptr<detail::DeliveryStream> stream);
  void cancel_at_broker() noexcept;

  Channel channel_;
  std::string tag_;
  std::shared_ptr<detail::DeliveryStream> stream_;
};

}  // namespace zorvane_common::amqp
