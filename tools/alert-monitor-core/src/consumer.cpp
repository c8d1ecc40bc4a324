// AlertConsumer: creation and the consumer task.
#include "alert_monitor_core/consumer.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <variant>

#include "alert_monitor_core/ws_log_text.h"
#include "zorvane_common/rabbitmq.h"
#include "zorvane_types_alerts/evaluated_alert.h"

namespace alert_monitor_core::consumer {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using zorvane_common::rabbitmq::RabbitMQPool;
using zorvane_common::rabbitmq::RabbitMQPoolSettings;

namespace {

constexpr std::uint64_t kQueueMessageTtlMs = 5000;
constexpr std::uint64_t kDlqTtlMs = 60000;
constexpr std::uint32_t kMaxQueueAttempts = 10;

// A receiver that has gone away is no failure of the consumer.
void send(const events::AlertSender& events, events::AlertEvent event) {
  (void)events.send(std::move(event));
}

}  // namespace

asio::awaitable<Result<AlertConsumer>> AlertConsumer::create(std::string rabbitmq_url,
                                                             std::string exchange_name,
                                                             std::string consumer_name,
                                                             std::uint16_t prefetch_count,
                                                             ConsumerTimings timings) {
  auto pool = co_await RabbitMQPool::create(RabbitMQPoolSettings(std::move(rabbitmq_url), 1));
  if (!pool) co_return Error(pool.error().message()).context("Failed to create RabbitMQ pool");
  AlertConsumer consumer;
  consumer.exchange_name_ = std::move(exchange_name);
  consumer.consumer_name_ = std::move(consumer_name);
  consumer.pool_ = std::move(*pool);
  consumer.prefetch_count_ = prefetch_count;
  consumer.timings_ = timings;
  co_return consumer;
}

std::string AlertConsumer::queue_name() const {
  return "alert-monitor-" + consumer_name_;
}

asio::awaitable<Result<void>> AlertConsumer::run(events::AlertSender events,
                                                 events::ShutdownReceiver shutdown) {
  const auto executor = co_await asio::this_coro::executor;

  // 1. Queue set-up, once per run; reconnections only consume again.
  const std::string base = queue_name();
  auto chosen = co_await pool_->setup_fanout_with_unique_queue_ttl(
      exchange_name_, base, kDlqTtlMs, kQueueMessageTtlMs, kMaxQueueAttempts);
  if (!chosen)
    co_return Error(chosen.error().message()).context("Failed to setup fanout consumer queue");
  const std::string queue = std::move(*chosen);

  // 2.
  spdlog::info("Consuming from queue: {}", queue);
  start_binding_maintenance(executor, queue);

  // False once every sender of the flag is gone: no change can come then,
  // and waiting for one would return at once, for ever.
  bool flag_can_change = true;
  asio::steady_timer timer(executor);
  for (;;) {
    // 3. Loop head.
    if (shutdown.get_and_mark_seen()) {
      spdlog::info("Shutdown requested, stopping consumer");
      co_return Result<void>();
    }

    // 4. Connect.
    {
      auto consumer = co_await pool_->consume(queue, base, prefetch_count_);
      if (!consumer) {
        const std::string text = consumer.error().message();
        spdlog::error("Failed to connect consumer: {}", text);
        send(events, events::Error{text});
      } else {
        send(events, events::Connected{});
        spdlog::info("Connected to RabbitMQ, consuming from {}", queue);
        // 5. Consume; the stream (and its channel) is released with `consumer`.
        const auto outcome = co_await consume_stream(*consumer, events, shutdown, flag_can_change);
        if (outcome == StreamOutcome::shutdown) co_return Result<void>();
      }
    }

    // 7. Disconnected: wait for the delay or a change of the flag.
    send(events, events::Disconnected{});
    timer.expires_after(timings_.reconnect_delay);
    bool restart_now = false;
    while (flag_can_change) {
      auto first =
          co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || shutdown.changed());
      if (first.index() == 0) break;  // the delay passed
      if (!std::get<1>(first)) {
        flag_can_change = false;  // wait out the rest of the delay
        break;
      }
      if (shutdown.get()) co_return Result<void>();
      restart_now = true;
      break;
    }
    if (restart_now) continue;
    if (!flag_can_change && timer.expiry() > asio::steady_timer::clock_type::now()) {
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    spdlog::info("Reconnecting to RabbitMQ...");
  }
}

asio::awaitable<AlertConsumer::StreamOutcome> AlertConsumer::consume_stream(
    zorvane_common::amqp::Consumer& consumer, const events::AlertSender& events,
    events::ShutdownReceiver& shutdown, bool& flag_can_change) {
  for (;;) {
    // When a delivery wins the race below just as the flag is set, the losing
    // wait may already have taken the change and is then discarded: the
    // change would never be reported again. The value stays, so read it.
    if (shutdown.get()) {
      spdlog::info("Shutdown signal received");
      co_return StreamOutcome::shutdown;
    }
    using Next = zorvane_common::amqp::Result<std::optional<zorvane_common::amqp::Delivery>>;
    std::variant<bool, Next> first;
    if (flag_can_change) {
      first = co_await (shutdown.changed() || consumer.next());
    } else {
      first.emplace<1>(co_await consumer.next());
    }

    if (first.index() == 0) {
      if (!std::get<0>(first)) {
        flag_can_change = false;
      } else if (shutdown.get()) {
        spdlog::info("Shutdown signal received");
        co_return StreamOutcome::shutdown;
      }
      continue;
    }

    Next& next = std::get<1>(first);
    if (!next) {
      const std::string& text = next.error().text;
      spdlog::error("Consumer error: {}", text);
      send(events, events::Error{text});
      co_return StreamOutcome::lost;
    }
    if (!next->has_value()) {
      spdlog::warn("Consumer stream ended");
      co_return StreamOutcome::lost;
    }
    co_await handle_delivery(consumer, std::move(**next), events);
  }
}

asio::awaitable<void> AlertConsumer::handle_delivery(zorvane_common::amqp::Consumer& consumer,
                                                     zorvane_common::amqp::Delivery delivery,
                                                     const events::AlertSender& events) {
  auto alert = zorvane_types_alerts::EvaluatedAlert::from_json_bytes(
      std::span<const char>(delivery.body.data(), delivery.body.size()));
  if (alert) {
    // The event goes out before the broker hears of the delivery again.
    send(events, events::Evaluated{std::move(*alert)});
    auto acked = co_await consumer.channel().basic_ack(delivery.delivery_tag, false);
    if (!acked) spdlog::error("Failed to ack message: {}", acked.error().text);
    co_return;
  }
  // The reader quotes text from the message itself: escaped for the log.
  spdlog::error("Failed to parse evaluated alert: {}",
                ws_consumer::escape_log_text(alert.error().message));
  // Not requeued: the queue's dead-letter arguments move it to the DLQ. A
  // failed rejection changes nothing for the consumer.
  (void)co_await consumer.channel().basic_nack(delivery.delivery_tag, false, false);
}

}  // namespace alert_monitor_core::consumer
