// RabbitMQPool: the exchange and queue topology operations.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "zorvane_common/rabbitmq.h"

namespace zorvane_common::rabbitmq {

namespace asio = boost::asio;
using error::RabbitMQError;

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The broker refuses a queue.declare whose arguments differ from those of the
// existing queue with this reply.
bool is_inequivalent_arguments(std::string_view client_error) {
  // Both parts must match, because the broker also uses PRECONDITION_FAILED for other refusals,
  // and a match here leads declare_with_migration to delete the queue.
  return contains(client_error, "PRECONDITION_FAILED") &&
         contains(client_error, "inequivalent arg");
}

// Message texts of the queue and of the DLQ declaration.
struct DeclareTexts {
  // Takes the queue name alone, as does the deleted text. The failure texts for delete, recreate
  // and declare take the name and then the error.
  const char* exists_differently;  // WARN
  // Takes only the error text, with no queue name.
  const char* migration_channel_failed;
  const char* deleted;  // INFO
  const char* delete_failed;
  const char* recreate_failed;
  // Takes the name and then the TTL in milliseconds, as does the declared text.
  const char* recreated;  // INFO
  const char* declare_failed;
  const char* declared;  // INFO
};

// The initializers are positional, so their order must follow the fields of DeclareTexts. A
// placeholder without a matching argument is found only when the message is formatted, where fmt
// throws.
constexpr DeclareTexts QUEUE_TEXTS{
    "Queue {} exists with different arguments, deleting and recreating...",
    "Failed to create migration channel: {}",
    "Deleted queue: {}",
    "Failed to delete queue {} during migration: {}",
    "Failed to recreate queue {}: {}",
    "Recreated queue: {} with message TTL: {}ms",
    "Failed to declare queue {}: {}",
    "Declared queue: {} (message TTL: {}ms)",
};

constexpr DeclareTexts DLQ_TEXTS{
    "DLQ {} exists with different arguments, deleting and recreating...",
    "Failed to create migration channel for DLQ: {}",
    "Deleted DLQ: {}",
    "Failed to delete DLQ {} during migration: {}",
    "Failed to recreate DLQ {}: {}",
    "Recreated DLQ: {} with TTL: {}ms",
    "Failed to declare DLQ {}: {}",
    "Declared DLQ: {} (TTL: {}ms)",
};

// The pattern is picked at run time from one of the two tables, so fmt cannot check it while
// compiling; fmt::runtime states that explicitly.
template <class... Args>
std::string text(const char* pattern, Args&&... args) {
  return fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...);
}

std::string known_exchanges_list() {
  std::string list;
  for (const auto name : KNOWN_EXCHANGES) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

// TTLs travel as signed 64-bit integers; larger values are clamped.
std::int64_t ttl_value(std::uint64_t ms) {
  // A plain cast would turn 2^63 into a negative TTL. The minimum is taken while both sides are
  // still unsigned, so 2^63 becomes 9223372036854775807 and 60000 stays 60000.
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(INT64_MAX)));
}

}  // namespace

// Declaring is repeatable: the broker accepts an exchange that already exists with the same type
// and durability, so other methods call this without checking first. The caller must keep the text
// behind the view alive until the awaited operation ends, since the coroutine copies only the
// view.
asio::awaitable<Result<void>> RabbitMQPool::setup_fanout_exchange(std::string_view exchange) {
  // Every successful path of get_healthy_channel ends by creating a new channel. If the broker
  // closes it with a refusal, the channels kept in the pool slots are not affected.
  auto channel = co_await get_healthy_channel();
  if (!channel) co_return channel.error();
  auto declared = co_await channel->exchange_declare(exchange, "fanout",
                                                     amqp::ExchangeDeclareOptions{.durable = true});
  if (!declared) {
    co_return RabbitMQError{
        fmt::format("Failed to declare fanout exchange {}: {}", exchange, declared.error().text),
        declared.error().reply_code};
  }
  spdlog::info("Declared fanout exchange: {}", exchange);
  co_return Result<void>();
}

// Accepts only exchanges listed in KNOWN_EXCHANGES and declares the exchange before binding,
// because the broker refuses a bind to an exchange that does not exist. The queue itself must
// already exist.
asio::awaitable<Result<void>> RabbitMQPool::bind_queue_to_exchange(std::string_view queue,
                                                                   std::string_view exchange) {
  // The check runs before any channel is opened, so a mistyped name returns an error listing the
  // known exchanges and creates nothing on the broker.
  if (std::find(KNOWN_EXCHANGES.begin(), KNOWN_EXCHANGES.end(), exchange) ==
      KNOWN_EXCHANGES.end()) {
    co_return RabbitMQError{
        fmt::format("Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
                    "(common/src/rabbitmq). Known exchanges: {}",
                    exchange, known_exchanges_list())};
  }
  if (auto declared = co_await setup_fanout_exchange(exchange); !declared) {
    co_return declared.error();
  }
  auto channel = co_await get_healthy_channel();
  if (!channel) co_return channel.error();
  // A fanout exchange ignores the routing key and copies each message to every bound queue.
  // Repeating an existing binding has no further effect.
  if (auto bound = co_await channel->queue_bind(queue, exchange, ""); !bound) {
    co_return RabbitMQError{fmt::format("Failed to bind queue {} to exchange {}: {}", queue,
                                        exchange, bound.error().text),
                            bound.error().reply_code};
  }
  spdlog::info("Bound queue {} to exchange {}", queue, exchange);
  co_return Result<void>();
}

// Declares a queue and, if one exists under that name with other arguments, deletes and recreates
// it, since the broker cannot change the arguments of an existing queue by declaring it again. It
// takes over the channel. ttl_ms is used only in log texts; the effective TTL must already be in
// the arguments.
asio::awaitable<Result<void>> RabbitMQPool::declare_with_migration(bool is_dlq,
                                                                   amqp::Channel channel,
                                                                   std::string_view name,
                                                                   amqp::FieldTable arguments,
                                                                   std::uint64_t ttl_ms) {
  const DeclareTexts& texts = is_dlq ? DLQ_TEXTS : QUEUE_TEXTS;
  // The arguments are not moved here because the recreation below needs them again.
  auto declared = co_await channel.queue_declare(name, {}, arguments);
  if (declared) {
    spdlog::info("{}", text(texts.declared, name, ttl_ms));
    co_return Result<void>();
  }
  // Only a mismatch of arguments may go on to the delete. After any other refusal, such as missing
  // permissions, the existing queue is left as it is.
  if (!is_inequivalent_arguments(declared.error().text)) {
    co_return RabbitMQError{text(texts.declare_failed, name, declared.error().text),
                            declared.error().reply_code};
  }

  spdlog::warn("{}", text(texts.exists_differently, name));
  // The broker closed the first channel with its refusal.
  auto fresh = co_await create_channel_internal();
  if (!fresh)
    co_return RabbitMQError{text(texts.migration_channel_failed, fresh.error().message()),
                            fresh.error().reply_code()};
  // Deleting also removes the messages still in the queue and its bindings, so callers that need a
  // binding must bind after this method returns.
  if (auto deleted = co_await fresh->queue_delete(name); !deleted) {
    co_return RabbitMQError{text(texts.delete_failed, name, deleted.error().text),
                            deleted.error().reply_code};
  }
  spdlog::info("{}", text(texts.deleted, name));
  // This is the last use of the arguments, so they can be moved. If this step fails, the name is
  // left without a queue, and a later call creates it through the first declare.
  if (auto again = co_await fresh->queue_declare(name, {}, std::move(arguments)); !again) {
    co_return RabbitMQError{text(texts.recreate_failed, name, again.error().text),
                            again.error().reply_code};
  }
  spdlog::info("{}", text(texts.recreated, name, ttl_ms));
  co_return Result<void>();
}

// Sets up a queue and its DLQ, each with its own TTL. With a queue TTL of 60000 and a DLQ TTL of
// 3600000, a message nobody takes moves to the DLQ after a minute and is dropped there an hour
// later. Both TTLs have the same type and the DLQ's comes first, so the compiler does not notice
// swapped arguments.
asio::awaitable<Result<void>> RabbitMQPool::setup_queues_with_message_ttl(
    std::string_view queue, std::string_view dlq, std::uint64_t dlq_ttl_ms,
    std::uint64_t queue_message_ttl_ms) {
  // Phase 1: the queue, dead-lettering through the default exchange into the DLQ.
  auto channel = co_await get_healthy_channel();
  if (!channel) co_return channel.error();
  amqp::FieldTable queue_arguments;
  // The default exchange delivers to the queue whose name equals the routing key, so the key must
  // be the exact DLQ name.
  queue_arguments.insert("x-dead-letter-exchange", amqp::LongString{""})
      .insert("x-dead-letter-routing-key", amqp::LongString{std::string(dlq)})
      .insert("x-message-ttl", ttl_value(queue_message_ttl_ms));
  // A failure here returns before the DLQ is touched. A failure in phase 2 leaves the queue from
  // this phase in place.
  if (auto done = co_await declare_with_migration(false, std::move(*channel), queue,
                                                  std::move(queue_arguments), queue_message_ttl_ms);
      !done) {
    co_return done.error();
  }

  // Phase 2: the DLQ, whose messages simply expire.
  amqp::FieldTable dlq_arguments;
  dlq_arguments.insert("x-message-ttl", ttl_value(dlq_ttl_ms));
  // The first channel was moved into phase 1 and may have been closed there by a refusal, so the
  // DLQ gets its own.
  auto dlq_channel = co_await create_channel_internal();
  if (!dlq_channel) {
    co_return RabbitMQError{
        fmt::format("Failed to create DLQ channel: {}", dlq_channel.error().message()),
        dlq_channel.error().reply_code()};
  }
  co_return co_await declare_with_migration(true, std::move(*dlq_channel), dlq,
                                            std::move(dlq_arguments), dlq_ttl_ms);
}

asio::awaitable<Result<void>> RabbitMQPool::setup_bound_queue_with_dlq(
    std::string_view queue, std::string_view exchange, std::uint64_t dlq_ttl_ms,
    std::uint64_t queue_message_ttl_ms) {
  // The queue "events.worker" gets the DLQ "events.worker.dlq". The string lives in this
  // coroutine's frame, which keeps the view passed on below valid while the setup is awaited.
  const std::string dlq = fmt::format("{}.dlq", queue);
  if (auto set_up =
          co_await setup_queues_with_message_ttl(queue, dlq, dlq_ttl_ms, queue_message_ttl_ms);
      !set_up) {
    co_return set_up.error();
  }
  // Binding comes last because the setup above may have deleted and recreated the queue, which
  // drops its earlier bindings.
  co_return co_await bind_queue_to_exchange(queue, exchange);
}

// Finds a queue name no consumer is using, sets up that queue with its DLQ and binding, and
// returns the full name. For exchange "events" and base "worker" it tries "events.worker", then
// "events.worker-1", "events.worker-2" and so on.
asio::awaitable<Result<std::string>> RabbitMQPool::setup_fanout_with_unique_queue_ttl(
    std::string_view exchange, std::string_view base_name, std::uint64_t dlq_ttl_ms,
    std::uint64_t queue_message_ttl_ms, std::uint32_t max_attempts) {
  if (auto declared = co_await setup_fanout_exchange(exchange); !declared) {
    co_return declared.error();
  }
  std::string candidate(base_name);
  std::uint32_t attempts = 0;
  for (;;) {
    const std::string queue = fmt::format("{}.{}", exchange, candidate);

    // Each round takes a new channel, because a refused passive declare closes the one it was sent
    // on.
    auto channel = co_await get_healthy_channel();
    if (!channel) co_return channel.error();
    auto existing =
        co_await channel->queue_declare(queue, amqp::QueueDeclareOptions{.passive = true});

    // A passive declare reports on a queue without creating it. Only a queue without consumers is
    // reused, since the setup may delete and recreate it, which would cut off anyone consuming
    // from it.
    if (existing && existing->consumer_count == 0) {
      spdlog::info(
          "Found available queue '{}' (exists, {} consumers) - ensuring queue/DLQ config is "
          "current",
          queue, 0);
      if (auto set_up = co_await setup_bound_queue_with_dlq(queue, exchange, dlq_ttl_ms,
                                                            queue_message_ttl_ms);
          !set_up) {
        co_return set_up.error();
      }
      co_return queue;
    }

    if (existing) {
      spdlog::debug("Queue '{}' has {} active consumers, trying next", queue,
                    existing->consumer_count);
      // Only busy queues count as attempts. With max_attempts 3, the base name, "-1" and "-2" are
      // tried, and the third busy answer returns the error.
      ++attempts;
      if (attempts >= max_attempts) {
        co_return RabbitMQError{
            fmt::format("Could not find available queue after {} attempts (base: {})", max_attempts,
                        base_name)};
      }
      candidate = fmt::format("{}-{}", base_name, attempts);
      continue;
    }

    // NOT_FOUND means the name is free, so the queue is created under it. Any other error ends the
    // search instead of moving on to the next name.
    if (contains(existing.error().text, "NOT_FOUND")) {
      // The broker closed this channel with its answer; it is released here.
      if (auto set_up = co_await setup_bound_queue_with_dlq(queue, exchange, dlq_ttl_ms,
                                                            queue_message_ttl_ms);
          !set_up) {
        co_return set_up.error();
      }
      spdlog::info("Created new queue '{}' for consumer '{}' (message TTL: {}ms)", queue, candidate,
                   queue_message_ttl_ms);
      co_return queue;
    }
    co_return RabbitMQError{
        fmt::format("Failed to check queue '{}': {}", queue, existing.error().text),
        existing.error().reply_code};
  }
}

// Restores a binding that may have been lost, for example after the exchange was deleted. It binds
// first and declares the exchange only if that fails, so the usual case costs a single request.
// Unlike bind_queue_to_exchange, it does not consult KNOWN_EXCHANGES.
asio::awaitable<Result<void>> RabbitMQPool::ensure_fanout_binding(std::string_view queue,
                                                                  std::string_view exchange) {
  auto channel = co_await get_healthy_channel();
  if (!channel) co_return channel.error();
  auto bound = co_await channel->queue_bind(queue, exchange, "");
  if (bound) {
    spdlog::debug("Verified binding: queue {} -> exchange {}", queue, exchange);
    co_return Result<void>();
  }
  const std::string& failure = bound.error().text;
  // The broker also answers NOT_FOUND for a missing queue. Declaring the exchange does not help
  // then, and the second bind returns the error.
  if (!contains(failure, "NOT_FOUND") && !contains(failure, "no exchange")) {
    co_return RabbitMQError{
        fmt::format("Failed to bind queue {} to exchange {}: {}", queue, exchange, failure),
        bound.error().reply_code};
  }

  spdlog::info("Exchange {} not found while binding queue {}, re-creating exchange", exchange,
               queue);
  if (auto declared = co_await setup_fanout_exchange(exchange); !declared) {
    co_return declared.error();
  }
  // The refused bind closed the first channel, so the retry needs another one. There is one retry
  // only.
  auto again_channel = co_await get_healthy_channel();
  if (!again_channel) co_return again_channel.error();
  if (auto again = co_await again_channel->queue_bind(queue, exchange, ""); !again) {
    co_return RabbitMQError{
        fmt::format("Failed to bind queue {} to exchange {} after re-creating: {}", queue, exchange,
                    again.error().text),
        again.error().reply_code};
  }
  spdlog::info("Re-established binding: queue {} -> exchange {}", queue, exchange);
  co_return Result<void>();
}

// Starts a consumer on a channel created for it alone, so its prefetch limit and any channel error
// stay separate from other users of the pool.
asio::awaitable<Result<amqp::Consumer>> RabbitMQPool::consume(std::string_view queue,
                                                              std::string_view consumer_tag,
                                                              std::uint16_t prefetch_count,
                                                              ConsumeOptions consume_options) {
  auto channel = co_await create_channel_internal();
  if (!channel) co_return channel.error();
  // The limit must be set before basic_consume, because with the global flag false RabbitMQ
  // applies it only to consumers started afterwards on this channel.
  if (auto qos = co_await channel->basic_qos(prefetch_count, false); !qos) {
    co_return RabbitMQError{fmt::format("Failed to set QoS: {}", qos.error().text),
                            qos.error().reply_code};
  }
  amqp::BasicConsumeOptions options;
  // The body size limit comes from the pool settings and is the same for each consumer; callers
  // choose only exclusivity and the extra arguments.
  options.max_body_bytes = settings_.max_body_bytes;
  options.exclusive = consume_options.exclusive;
  auto consumer = co_await channel->basic_consume(queue, consumer_tag, options,
                                                  std::move(consume_options.arguments));
  if (!consumer) {
    co_return RabbitMQError{fmt::format("Failed to start consuming: {}", consumer.error().text),
                            consumer.error().reply_code};
  }
  spdlog::info("Started consuming from queue: {} (prefetch: {})", queue, prefetch_count);
  co_return std::move(*consumer);
}

// Declares a stream and binds it to a known exchange. It does not go through
// declare_with_migration, so an existing stream with other arguments gives an error and keeps its
// stored messages.
asio::awaitable<Result<void>> RabbitMQPool::setup_history_stream(std::string_view stream,
                                                                 std::string_view exchange,
                                                                 std::string_view max_age) {
  auto channel = co_await get_healthy_channel();
  if (!channel) co_return channel.error();
  amqp::FieldTable arguments;
  arguments.insert("x-queue-type", amqp::LongString{"stream"});
  // RabbitMQ expects a number with a unit here, such as "7D" for seven days. The text is passed on
  // unchecked, so a malformed value comes back as a declare error.
  arguments.insert("x-max-age", amqp::LongString{std::string(max_age)});
  amqp::QueueDeclareOptions options;
  // RabbitMQ accepts streams only as durable queues.
  options.durable = true;
  auto declared = co_await channel->queue_declare(stream, options, std::move(arguments));
  if (!declared) {
    // If the name belongs to a queue of another type, the refusal also mentions x-queue-type, but
    // as an inequivalent argument. Excluding that word keeps the hint about broker support out of
    // such errors.
    const amqp::ClientError& error = declared.error();
    // A broker without stream queues refuses the queue type as an unknown
    // argument value.
    const bool unknown_type =
        contains(error.text, "x-queue-type") && !contains(error.text, "inequivalent");
    co_return RabbitMQError{
        fmt::format("Failed to declare stream {}: {}{}", stream, error.text,
                    unknown_type ? " (this broker does not support stream queues; RabbitMQ 3.9 "
                                   "or later does)"
                                 : ""),
        error.reply_code};
  }
  // If the bind fails, the stream stays declared; calling again with the same arguments passes the
  // declare and retries the bind.
  if (auto bound = co_await bind_queue_to_exchange(stream, exchange); !bound) {
    co_return bound.error();
  }
  spdlog::info("Declared history stream {} (max age {}) bound to exchange {}", stream, max_age,
               exchange);
  co_return Result<void>();
}

}  // namespace zorvane_common::rabbitmq
