// Consumer: the deliveries of one basic.consume, as an awaitable stream.
//
// How the stream stops, as end_reason() tells once next() has reported it:
// - broker_cancel: the broker cancelled the consumer (basic.cancel: its queue
//   was deleted, its node went down). next() gives nullopt after the
//   deliveries already received, which can still be acknowledged: the
//   channel stays open.
// - closed: this program closed the channel or the connection. next() gives
//   nullopt.
// - failed: the broker closed the channel (reply code 404, 406, ...) or the
//   connection (320 CONNECTION_FORCED, ...), or the connection was lost
//   (socket error, missed heartbeats: reply code 0). next() gives that
//   error, whose reply_code tells these apart.
// When the stream ends otherwise than by broker_cancel, the deliveries
// received but not yet handed out can no longer be acknowledged (the broker
// delivers them again to the next consumer) and are dropped; a consumer
// without acknowledgements (no_ack) keeps them, as they are not redelivered.
//
// Memory stays bounded whatever the broker sends: a body larger than the
// consumer's limit (BasicConsumeOptions::max_body_bytes) is read and dropped
// frame by frame, never assembled, and handed out with body_refused set; at
// most 1,000 deliveries, and at most 64 MiB of them, wait to be taken,
// beyond which the connection stops reading from the broker (whose TCP flow
// control then holds the rest back) until the consumer takes some.
//
// Releasing the Consumer cancels it at the broker (in the background) and
// releases its channel handle.
//
// Thread safety: next() is called by one coroutine at a time; the other
// members may be used from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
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

// Why the delivery stream stopped (see above); `running` while it has not.
enum class ConsumerEnd { Running, BrokerCancel, Closed, Failed };

const char* to_string(ConsumerEnd end) noexcept;

struct Delivery {
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  // Empty when body_refused.
  std::string body;
  // The body's size as its content header announced it.
  std::uint64_t body_size = 0;
  // The body was larger than the consumer's limit and was dropped unread;
  // the delivery must still be acknowledged or rejected.
  bool body_refused = false;
  // From the message's headers, when it has them. The reason of its newest
  // dead-lettering (x-death), such as "expired" or "rejected".
  std::optional<std::string> death_reason;
  // Its offset in a stream queue (x-stream-offset).
  std::optional<std::int64_t> stream_offset;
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
  // With `gather`, a wait that begins within `gather` of the previous
  // batch's hand-out lets deliveries gather until then, or until a quarter
  // of the prefetch window (basic_qos) is queued: a steady stream then costs
  // the waiting thread one wake-up per batch rather than per message, at the
  // price of up to `gather` of delay; after a quiet spell the first delivery
  // ends the wait at once. A prefetch count under 8 gathers nothing (it has
  // no quarter to spare: the broker would be left without credit while the
  // batch waits); without a prefetch count a wait ends once 64 are queued.
  boost::asio::awaitable<Result<bool>> next_batch(
      std::vector<Delivery>& out, std::chrono::microseconds gather = std::chrono::microseconds(0));

  // Empties `used`, deliveries that have been handled (acknowledged or
  // rejected, or to be: their tags are all that counts then), and keeps
  // their buffers for the deliveries to come: a steady feed then allocates
  // nothing per message for bodies. Call it in place of used.clear().
  void recycle(std::vector<Delivery>& used);

  // Why the stream stopped; `running` while it has not (and for a moved-from
  // Consumer). Set before next() reports the end or the failure, and never
  // changes afterwards.
  ConsumerEnd end_reason() const noexcept;
  // True when the stream ended because the broker cancelled the consumer.
  bool cancelled_by_broker() const noexcept { return end_reason() == ConsumerEnd::BrokerCancel; }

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
