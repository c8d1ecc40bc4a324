// Channel: one AMQP channel on a Connection.
//
// A shared handle: copies refer to the same channel. The channel is closed at
// the broker when the last copy is released (the close is sent in the
// background; the release does not wait). A channel handle keeps its
// connection alive.
//
// A broker refusal closes the channel (the broker's channel.close is
// answered); every later call on it then fails at once with
// "channel N is not open (state: closed, reason: ...)".
//
// Calls are carried out in the order in which they are made. They do not
// react to cancellation.
//
// Thread safety: handles may be copied and used from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zorvane_common/amqp/types.h"

namespace zorvane_common::amqp {

class Consumer;

namespace detail {
class ChannelHandle;
}

class Channel {
 public:
  ChannelState state() const noexcept;
  // True while the channel is open (which implies an open connection).
  bool is_open() const noexcept;
  // The channel number on its connection.
  std::uint16_t id() const noexcept;

  boost::asio::awaitable<Result<void>> exchange_declare(std::string_view exchange,
                                                        std::string_view type,
                                                        ExchangeDeclareOptions options,
                                                        FieldTable arguments = {});
  boost::asio::awaitable<Result<void>> exchange_delete(std::string_view exchange);
  boost::asio::awaitable<Result<QueueDeclareOk>> queue_declare(std::string_view queue,
                                                               QueueDeclareOptions options,
                                                               FieldTable arguments = {});
  boost::asio::awaitable<Result<void>> queue_bind(std::string_view queue, std::string_view exchange,
                                                  std::string_view routing_key,
                                                  FieldTable arguments = {});
  // Returns the number of messages deleted with the queue.
  boost::asio::awaitable<Result<std::uint32_t>> queue_delete(std::string_view queue,
                                                             QueueDeleteOptions options = {});
  boost::asio::awaitable<Result<void>> basic_qos(std::uint16_t prefetch_count, bool global);
  // Starts a consumer on this channel; its deliveries arrive on the returned
  // Consumer. An empty tag lets the broker choose one.
  boost::asio::awaitable<Result<Consumer>> basic_consume(std::string_view queue,
                                                         std::string_view consumer_tag,
                                                         BasicConsumeOptions options,
                                                         FieldTable arguments = {});
  boost::asio::awaitable<Result<void>> basic_ack(std::uint64_t delivery_tag, bool multiple);
  boost::asio::awaitable<Result<void>> basic_nack(std::uint64_t delivery_tag, bool multiple,
                                                  bool requeue);
  // basic.ack and basic.nack without waiting for them: queued behind the
  // calls made before, sent by the I/O thread. A failure is passed to
  // `on_error` (when given) on the I/O thread, which it must not block.
  // A multiple ack on a channel with a prefetch count (basic_qos) may wait
  // for the I/O thread's next wake-up while at most a quarter of that count
  // is unacknowledged, at most a few milliseconds: the broker keeps three
  // quarters of its credit and goes on delivering meanwhile, and a steady
  // stream of messages then wakes the thread once per message rather than
  // twice. Otherwise, and on a channel without a prefetch count (whose
  // window the client cannot know), every ack is sent at once.
  void basic_ack_detached(std::uint64_t delivery_tag, bool multiple,
                          std::function<void(const ClientError&)> on_error = {});
  void basic_nack_detached(std::uint64_t delivery_tag, bool multiple, bool requeue,
                           std::function<void(const ClientError&)> on_error = {});
  // Publishes `body` (no properties, not mandatory). Used by tests and tools.
  boost::asio::awaitable<Result<void>> basic_publish(std::string_view exchange,
                                                     std::string_view routing_key,
                                                     std::string_view body);
  // Closes the channel now and waits for the broker's confirmation.
  boost::asio::awaitable<Result<void>> close();

 private:
  friend class Connection;
  friend class Consumer;
  explicit Channel(std::shared_ptr<detail::ChannelHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::ChannelHandle> handle_;
};

}  // namespace zorvane_common::amqp
