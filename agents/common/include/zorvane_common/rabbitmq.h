// RabbitMQPool: the program's one broker connection, its channel slots and
// the exchange and queue topology operations built on them.
//
// The pool repairs what it finds broken on the way: a dead connection is
// re-established when the next channel is asked for, and a slot whose channel
// has closed is refilled. Each call makes at most one connection attempt and
// reports a failure to its caller; it never retries or pauses on its own.
//
// Every successful request for a channel opens a new one, which belongs to the
// caller and is closed at the broker when the caller releases it. The slot
// channels are never handed out: they are health probes and the pool's
// standing channels on the connection.
//
// Log lines go to the default spdlog logger; URLs are logged with their
// password shown as "***".
//
// Thread safety: shared by shared pointer between tasks; every member may be
// called concurrently from any thread. Its locks are asynchronous: waiting
// suspends the calling coroutine, not its thread.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_common/amqp/channel.h"
#include "zorvane_common/amqp/connection.h"
#include "zorvane_common/amqp/consumer.h"
#include "zorvane_common/async_rw_lock.h"
#include "zorvane_common/error.h"

namespace zorvane_common::rabbitmq {

using error::Result;

// The exchanges that bind_queue_to_exchange accepts, in this order.
inline constexpr std::array<std::string_view, 14> KNOWN_EXCHANGES = {
    "zorvane.api.commands",
    "zorvane.alerts",
    "zorvane.alerts.enriched",
    "zorvane.alerts.evaluated",
    "zorvane.bars",
    "zorvane.candles",
    "zorvane.config.updates",
    "zorvane.market-data",
    "zorvane.news",
    "zorvane.news.context",
    "zorvane.pattern-alerts",
    "zorvane.universe.updates",
    "zorvane.volume-acceleration",
    "zorvane.watchlist.commands",
};

// The largest message body that consume() keeps by default.
inline constexpr std::uint64_t MAX_BODY_BYTES = std::uint64_t{1} << 20;

struct RabbitMQPoolSettings {
  // Constructors keep this from being an aggregate: GCC 12 destroys an
  // aggregate temporary passed into a co_await expression twice.
  RabbitMQPoolSettings() = default;
  RabbitMQPoolSettings(std::string url_, std::uint64_t pool_size_ = 1)
      : url(std::move(url_)), pool_size(pool_size_) {}

  // AMQP URI of the broker, used unchanged at construction and at every
  // reconnection. May hold the URIs of several nodes of one cluster,
  // separated by commas (a comma followed, after optional spaces, by
  // "amqp://" or "amqps://"; so a password may hold a comma); spaces around
  // each are ignored. Each connection attempt then tries the nodes in turn,
  // starting after the one that failed last, until one answers.
  std::string url;
  // Number of channel slots; at least 1.
  std::uint64_t pool_size = 1;
  // Deadlines of each connection attempt and of every call on the
  // connection (call_timeout, 10 s); tests shorten them. A node URI's query
  // (heartbeat, connection_timeout) wins over these for that node.
  amqp::ConnectionOptions connection_options;
  // consume() drops bodies larger than this unread and hands their
  // deliveries out with body_refused set; 0 for no limit.
  std::uint64_t max_body_bytes = MAX_BODY_BYTES;
};

// What consume() asks of basic.consume beyond the queue and the tag.
struct ConsumeOptions {
  // Not an aggregate: GCC 12 destroys an aggregate temporary passed into a
  // co_await expression twice.
  ConsumeOptions() = default;

  // The only consumer of the queue: the broker refuses the consume (403
  // ACCESS_REFUSED, closing the channel) while another consumer has it, and
  // refuses every other consumer while this one has it.
  bool exclusive = false;
  // basic.consume's arguments, such as a stream queue's x-stream-offset.
  amqp::FieldTable arguments;
};

// The node URIs held by a settings URL (see RabbitMQPoolSettings::url): one
// for a plain URL, which is returned unchanged.
std::vector<std::string> split_node_urls(std::string_view url);

class RabbitMQPool {
 public:
  // Connects to the broker and opens `pool_size` slot channels. Fails with
  // RabbitMQError "Failed to connect: {}" (naming the last node's failure
  // when there are several) or "Failed to create channel {}: {}"; a pool size
  // of 0, or a node URI that parse_broker_uri refuses ("Failed to connect:
  // invalid AMQP URI: ..."), is refused before anything is sent. A failed call leaves nothing
  // open. With several nodes, logs each node that failed (WARN) and the one
  // connected to (INFO "Connected to RabbitMQ node: {}"), passwords masked.
  // Cancelling the wait abandons the connection attempt.
  static boost::asio::awaitable<Result<std::shared_ptr<RabbitMQPool>>> create(
      RabbitMQPoolSettings settings);

  RabbitMQPool(const RabbitMQPool&) = delete;
  RabbitMQPool& operator=(const RabbitMQPool&) = delete;
  ~RabbitMQPool();

  const RabbitMQPoolSettings& settings() const noexcept { return settings_; }

  // -- Channels ------------------------------------------------------------

  // A newly opened channel for the caller. Probes the next slot on the way
  // and replaces its channel when it has closed ("Failed to create replacement
  // channel for slot {}: {}" when that fails).
  boost::asio::awaitable<Result<amqp::Channel>> get_healthy_channel();
  // A newly opened channel, not through a slot; reconnects first when the
  // connection is dead. Fails with the reconnection's error or "Failed to
  // create channel: {}".
  boost::asio::awaitable<Result<amqp::Channel>> create_channel_internal();
  // Makes one connection attempt when the connection is not open (with
  // several nodes: one try of each, starting after the node that failed
  // last). Concurrent callers that all find it dead cause one attempt. Fails
  // with "Failed to reconnect to RabbitMQ: {}".
  boost::asio::awaitable<Result<void>> reconnect_if_needed();
  // The next slot index in a cycle over the slots; lock-free.
  std::uint64_t next_channel_index() noexcept;

  // -- Topology ------------------------------------------------------------

  // exchange.declare of a durable fanout exchange (any name).
  boost::asio::awaitable<Result<void>> setup_fanout_exchange(std::string_view exchange);
  // Binds `queue` to `exchange` (routing key ""), declaring the exchange
  // first; refuses, without a word to the broker, exchanges outside
  // KNOWN_EXCHANGES.
  boost::asio::awaitable<Result<void>> bind_queue_to_exchange(std::string_view queue,
                                                              std::string_view exchange);
  // Declares `queue` (dead-lettering into `dlq`, messages expiring after
  // `queue_message_ttl_ms`) and then `dlq` (expiring after `dlq_ttl_ms`). A
  // queue or DLQ that exists with other arguments is deleted, with its
  // messages, and declared again.
  boost::asio::awaitable<Result<void>> setup_queues_with_message_ttl(
      std::string_view queue, std::string_view dlq, std::uint64_t dlq_ttl_ms,
      std::uint64_t queue_message_ttl_ms);
  // The whole of one consumer's queue: `queue` and its DLQ "{queue}.dlq" as
  // setup_queues_with_message_ttl declares them, then the binding of `queue`
  // to `exchange` as bind_queue_to_exchange makes it. Stops at the first
  // failure, which it returns.
  boost::asio::awaitable<Result<void>> setup_bound_queue_with_dlq(
      std::string_view queue, std::string_view exchange, std::uint64_t dlq_ttl_ms,
      std::uint64_t queue_message_ttl_ms);
  // Declares `exchange`, then finds the first of "{exchange}.{base}",
  // "{exchange}.{base}-1", ... that does not exist or has no consumers, sets
  // it up with its DLQ and binds it. Returns the queue's name.
  boost::asio::awaitable<Result<std::string>> setup_fanout_with_unique_queue_ttl(
      std::string_view exchange, std::string_view base_name, std::uint64_t dlq_ttl_ms,
      std::uint64_t queue_message_ttl_ms, std::uint32_t max_attempts);
  // Binds `queue` to `exchange` again; re-creates the exchange when the broker
  // reports something not found. Never declares the queue.
  boost::asio::awaitable<Result<void>> ensure_fanout_binding(std::string_view queue,
                                                             std::string_view exchange);
  // Starts consuming `queue` on a channel of its own with the given prefetch
  // (0: no limit), bodies limited to the settings' max_body_bytes. The
  // deliveries must be acknowledged or rejected.
  boost::asio::awaitable<Result<amqp::Consumer>> consume(std::string_view queue,
                                                         std::string_view consumer_tag,
                                                         std::uint16_t prefetch_count,
                                                         ConsumeOptions options = {});
  // Declares `stream`, a durable stream queue (x-queue-type "stream") that
  // keeps messages for `max_age` (x-max-age, such as "1D"), and binds it to
  // `exchange` as bind_queue_to_exchange does. A stream that exists with the
  // same arguments is kept as it is, with what it holds; one with other
  // arguments is refused by the broker and never replaced (others may read
  // it). Fails with "Failed to declare stream {}: {}", which says when the
  // broker does not know stream queues.
  boost::asio::awaitable<Result<void>> setup_history_stream(std::string_view stream,
                                                            std::string_view exchange,
                                                            std::string_view max_age);

 private:
  struct Slot {
    explicit Slot(amqp::Channel c) : channel(std::move(c)) {}
    AsyncRwLock lock;
    amqp::Channel channel;
  };

  RabbitMQPool(RabbitMQPoolSettings settings, std::vector<std::string> nodes, std::size_t node,
               amqp::Connection connection, std::vector<std::unique_ptr<Slot>> slots);

  // Tries the nodes in turn, starting after `failed_last`, until one
  // connects; `failed_last` ends as the node connected to, or the last that
  // failed. The error is that of the last failure.
  static boost::asio::awaitable<amqp::Result<amqp::Connection>> connect_to_a_node(
      const std::vector<std::string>& nodes, const amqp::ConnectionOptions& options,
      std::size_t& failed_last);

  // Queue and DLQ declaration with the migration of a queue declared with
  // other arguments; `is_dlq` selects the texts ("DLQ" or "queue").
  boost::asio::awaitable<Result<void>> declare_with_migration(bool is_dlq, amqp::Channel channel,
                                                              std::string_view name,
                                                              amqp::FieldTable arguments,
                                                              std::uint64_t ttl_ms);

  friend struct RabbitMQPoolTestAccess;

  const RabbitMQPoolSettings settings_;
  const std::vector<std::string> nodes_;
  std::vector<std::unique_ptr<Slot>> slots_;
  AsyncRwLock connection_lock_;
  amqp::Connection connection_;
  std::size_t node_;  // of connection_; under connection_lock_
  std::atomic<std::uint64_t> next_slot_{0};
};

}  // namespace zorvane_common::rabbitmq
