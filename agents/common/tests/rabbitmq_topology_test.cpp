// RabbitMQPool's exchange and queue topology against the local broker, with
// every log line and error text.
#include "support/broker.h"

// GCC 12 at -O1 reports a mismatched operator delete for some coroutine
// frames that use Asio's frame allocator; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "zorvane_common/amqp/consumer.h"
#include "zorvane_common/rabbitmq.h"

namespace {

using namespace zorvane_common::rabbitmq;
using namespace zorvane_test;
namespace amqp = zorvane_common::amqp;
namespace asio = boost::asio;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// A whitelisted exchange that nothing else in the system publishes to.
const std::string EXCHANGE = "zorvane.watchlist.commands";

class Topology : public BrokerTest {
 protected:
  // A second connection, to arrange and inspect the broker beside the pool.
  struct Side {
    amqp::Connection connection;

    asio::awaitable<amqp::Result<amqp::Channel>> channel() {
      co_return co_await connection.create_channel();
    }
    asio::awaitable<amqp::Result<amqp::QueueDeclareOk>> inspect(std::string queue) {
      auto c = co_await channel();
      if (!c) co_return c.error();
      co_return co_await c->queue_declare(queue, {.passive = true});
    }
    asio::awaitable<amqp::Result<void>> declare(std::string queue, amqp::FieldTable arguments) {
      auto c = co_await channel();
      if (!c) co_return c.error();
      auto r = co_await c->queue_declare(queue, {}, std::move(arguments));
      if (!r) co_return r.error();
      co_return amqp::Result<void>();
    }
    asio::awaitable<amqp::Result<void>> publish(std::string exchange, std::string key,
                                                std::string body) {
      auto c = co_await channel();
      if (!c) co_return c.error();
      co_return co_await c->basic_publish(exchange, key, body);
    }
    // Starts a consumer on `queue`, so the broker counts it as busy.
    asio::awaitable<amqp::Result<amqp::Consumer>> occupy(std::string queue) {
      auto c = co_await channel();
      if (!c) co_return c.error();
      co_return co_await c->basic_consume(queue, "", {});
    }
  };

  static asio::awaitable<std::optional<Side>> side() {
    auto connection = co_await amqp::Connection::open(BROKER_URL);
    if (!connection) {
      ADD_FAILURE() << connection.error().text;
      co_return std::nullopt;
    }
    co_return Side{std::move(*connection)};
  }

  static amqp::FieldTable queue_arguments(const std::string& dlq, std::int64_t ttl) {
    amqp::FieldTable t;
    t.insert("x-dead-letter-exchange", amqp::LongString{""})
        .insert("x-dead-letter-routing-key", amqp::LongString{dlq})
        .insert("x-message-ttl", ttl);
    return t;
  }
  static amqp::FieldTable dlq_arguments(std::int64_t ttl) {
    amqp::FieldTable t;
    t.insert("x-message-ttl", ttl);
    return t;
  }

  // Tracks a consumer queue and its DLQ for removal after the test.
  void track_pair(const std::string& queue) {
    track_queue(queue);
    track_queue(queue + ".dlq");
  }
};

TEST_F(Topology, FanoutExchangeIsDeclaredDurableForAnyName) {
  const auto exchange = track_exchange(unique_name("exchange"));
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await RabbitMQPool::create({BROKER_URL});
    CO_ASSERT_OK(pool);
    log_.clear();
    CO_ASSERT_OK(co_await (*pool)->setup_fanout_exchange(exchange));
    CO_ASSERT_OK(co_await (*pool)->setup_fanout_exchange(exchange));  // accepted unchanged
    EXPECT_EQ(log_.records(), records({info, "Declared fanout exchange: " + exchange},
                                      {info, "Declared fanout exchange: " + exchange}));

    // It is a durable fanout exchange: the same declaration passes, another fails.
    auto side_ = co_await side();
    CO_ASSERT_TRUE(side_);
    auto c = co_await side_->channel();
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(co_await c->exchange_declare(exchange, "fanout", {.durable = true}));
    auto transient = co_await c->exchange_declare(exchange, "fanout", {});
    CO_ASSERT_TRUE(!transient);
    EXPECT_NE(transient.error().text.find("406 PRECONDITION_FAILED"), std::string::npos);
  });
}

TEST_F(Topology, BindingRefusesExchangesOutsideTheWhitelistWithoutContactingTheBroker) {
  const std::string known =
      "zorvane.api.commands, zorvane.alerts, zorvane.alerts.enriched, zorvane.alerts.evaluated, "
      "zorvane.bars, zorvane.candles, zorvane.config.updates, zorvane.market-data, zorvane.news, "
      "zorvane.news.context, zorvane.pattern-alerts, zorvane.universe.updates, "
      "zorvane.volume-acceleration, zorvane.watchlist.commands";
  const std::string queue = unique_name("unbound");
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await RabbitMQPool::create({BROKER_URL});
    CO_ASSERT_OK(pool);
    for (const std::string exchange : {"Zorvane.alerts.evaluated", "zorvane.alerts.evaluated ",
                                       "zorvane.alerts.evaluatedx", "zorvane.alerts.", ""}) {
      auto before = co_await (*pool)->get_healthy_channel();
      CO_ASSERT_OK(before);
      log_.clear();
      auto refused = co_await (*pool)->bind_queue_to_exchange(queue, exchange);
      CO_ASSERT_TRUE(!refused);
      EXPECT_EQ(refused.error().message(),
                "RabbitMQ error: Unknown exchange '" + exchange +
                    "'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
                    "(common/src/rabbitmq). Known exchanges: " +
                    known);
      EXPECT_TRUE(log_.records().empty());
      // No channel was opened in between: nothing went to the broker.
      auto after = co_await (*pool)->get_healthy_channel();
      CO_ASSERT_OK(after);
      EXPECT_EQ(after->id(), before->id() + 1);
    }
    EXPECT_EQ(KNOWN_EXCHANGES.size(), 14u);
  });
}

TEST_F(Topology, BindingDeclaresTheExchangeAndBindsWithAnEmptyRoutingKey) {
  const auto queue = track_queue(unique_name("bound"));
  const auto missing = unique_name("missing");
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await RabbitMQPool::create({BROKER_URL});
    CO_ASSERT_OK(pool);
    auto side_ = co_await side();
    CO_ASSERT_TRUE(side_);
    CO_ASSERT_OK(co_await side_->declare(queue, {}));
    log_.clear();

    CO_ASSERT_OK(co_await (*pool)->bind_queue_to_exchange(queue, EXCHANGE));
    EXPECT_EQ(log_.records(), records({info, "Declared fanout exchange: " + EXCHANGE},
                                      {info, "Bound queue " + queue + " to exchange " + EXCHANGE}));
    // A fanout exchange copies whatever is published, whatever the key.
    CO_ASSERT_OK(co_await side_->publish(EXCHANGE, "any-key", "hello"));
    bool arrived = false;
    for (int i = 0; i < 500 && !arrived; ++i) {
      auto state = co_await side_->inspect(queue);
      arrived = state && state->message_count == 1;
      if (!arrived) co_await idle_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(arrived);

    auto failed = co_await (*pool)->bind_queue_to_exchange(missing, EXCHANGE);
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().message(),
              "RabbitMQ error: Failed to bind queue " + missing + " to exchange " + EXCHANGE +
                  ": channel closed by server: 404 NOT_FOUND - no queue '" + missing +
                  "' in vhost '/'");
  });
}

TEST_F(Topology, QueueAndDlqAreDeclaredWithTtlsAndDeadLettering) {
  const auto queue = track_queue(unique_name("queue"));
  const auto dlq = track_queue(queue + ".dlq");
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await RabbitMQPool::create({BROKER_URL});
    CO_ASSERT_OK(pool);
    log_.clear();
    CO_ASSERT_OK(co_await (*pool)->setup_queues_with_message_ttl(queue, dlq, 60000, 5000));
    EXPECT_EQ(log_.records(), records({info, "Declared queue: " + queue + " (message TTL: 5000ms)"},
                                      {info, "Declared DLQ: " + dlq + " (TTL: 60000ms)"}));

    // The arguments are exactly these (long strings, signed 64-bit TTLs):
    // declaring them again is accepted, other ones are refused.
    auto side_ = co_await side();
    CO_ASSERT_TRUE(side_);
    CO_ASSERT_OK(co_await side_->declare(queue, queue_arguments(dlq, 5000)));
    CO_ASSERT_OK(co_await side_->declare(dlq, dlq_arguments(60000)));
    auto other = co_await side_->declare(queue, queue_arguments(dlq, 4000));
    CO_ASSERT_TRUE(!other);
    EXPECT_NE(other.error().text.find("inequivalent arg 'x-message-ttl'"), std::string::npos);

    // A rejected message goes to the DLQ through the default exchange.
    CO_ASSERT_OK(co_await side_->publish("", queue, "rejected"));
    auto consumer = co_await side_->occupy(queue);
    CO_ASSERT_OK(consumer);
    auto delivery = co_await consumer->next();
    CO_ASSERT_OK(delivery);
    CO_ASSERT_TRUE(delivery->has_value());
    CO_ASSERT_OK(co_await consumer->channel().basic_nack((*delivery)->delivery_tag, false, false));
    bool dead_lettered = false;
    for (int i = 0; i < 500 && !dead_lettered; ++i) {
      auto state = co_await side_->inspect(dlq);
      dead_lettered = state && state->message_count == 1;
      if (!dead_lettered) co_await idle_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(dead_lettered);
  });
}

TEST_F(Topology, QueueAndDlqWithOtherArgumentsAreDeletedAndRecreated) {
  const auto queue = track_queue(unique_name("migrated"));
  const auto dlq = track_queue(queue + ".dlq");
  run_async([&]() -> asio::awaitable<void> {
    auto side_ = co_await side();
    CO_ASSERT_TRUE(side_);
    CO_ASSERT_OK(co_await side_->declare(queue, queue_arguments(dlq, 30000)));
    CO_ASSERT_OK(co_await side_->declare(dlq, dlq_arguments(90000)));
    CO_ASSERT_OK(co_await side_->publish("", queue, "lost in the migration"));

    auto pool = co_await RabbitMQPool::create({BROKER_URL});
    CO_ASSERT_OK(pool);
    log_.clear();
    CO_ASSERT_OK(co_await (*pool)->setup_queues_with_message_ttl(queue, dlq, 60000, 5000));
    EXPECT_EQ(
        log_.records(),
        records(
            {warn,
             "Queue " + queue + " exists with different arguments, deleting and recreating..."},
            {info, "Deleted queue: " + queue},
            {info, "Recreated queue: " + queue + " with message TTL: 5000ms"},
            {warn, "DLQ " + dlq + " exists with different arguments, deleting and recreating..."},
            {info, "Deleted DLQ: " + dlq}, {info, "Recreated DLQ: " + dlq + " with TTL: 60000ms"}));
    CO_ASSERT_OK(co_await side_->declare(queue, queue_arguments(dlq, 5000)));
    CO_ASSERT_OK(co_await side_->declare(dlq, dlq_arguments(60000)));
    auto state = co_await side_->inspect(queue);
    CO_ASSERT_OK(state);
    EXPECT_EQ(state->message_count, 0u);
  });
}

TEST_F(Topology, OtherRefusalsOfTheQueueAreReportedAndDeleteNothing) {
  const auto queue = track_queue(unique_name("locked"));
  run_async([&]() -> asio::awaitable<void> {
    // Exclusive to another connection: refused with RESOURCE_LOCKED.
    auto side_ = co_await side();
    CO_ASSERT_TRUE(side_);
    auto owner = co_await side_->channel();
    CO_ASSERT_OK(owner);
    CO_ASSERT_OK(co_await owner->queue_declare(queue, {.exclusive = true}));

    auto pool = co_await RabbitMQPool::create({BROKER_URL});
    CO_ASSERT_OK(pool);
    log_.clear();
    auto failed =
        co_await (*pool)->setup_queues_with_message_ttl(queue, queue + ".dlq", 60000, 5000);
    CO_ASSERT_TRUE(!failed);
    const std::string prefix = "RabbitMQ error: Failed to declare queue " + queue +
                               ": channel closed by server: 405 RESOURCE_LOCKED - ";
    EXPECT_EQ(failed.error().message().substr(0, prefix.size()), prefix);
    EXPECT_EQ(failed.error().reply_code(), 405);
    EXPECT_TRUE(log_.records().empty());
    CO_ASSERT_OK(co_await side_->inspect(queue));
  });
}

TEST_F(Topology, UniqueQueueIsCreatedOnFirstStartAndReusedWhenIdle) {
  const std::string base = unique_name("monitor");
  const std::string queue = EXCHANGE + "." + base;
  const std::string dlq = queue + ".dlq";
  track_pair(queue);
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await RabbitMQPool::create({BROKER_URL});
    CO_ASSERT_OK(pool);
    log_.clear();
    auto created =
        co_await (*pool)->setup_fanout_with_unique_queue_ttl(EXCHANGE, base, 60000, 5000, 10);
    CO_ASSERT_OK(created);
    EXPECT_EQ(*created, queue);
    EXPECT_EQ(log_.records(), records({info, "Declared fanout exchange: " + EXCHANGE},
                                      {info, "Declared queue: " + queue + " (message TTL: 5000ms)"},
                                      {info, "Declared DLQ: " + dlq + " (TTL: 60000ms)"},
                                      {info, "Declared fanout exchange: " + EXCHANGE},
                                      {info, "Bound queue " + queue + " to exchange " + EXCHANGE},
                                      {info, "Created new queue '" + queue + "' for consumer '" +
                                                 base + "' (message TTL: 5000ms)"}));

    log_.clear();
    auto reused =
        co_await (*pool)->setup_fanout_with_unique_queue_ttl(EXCHANGE, base, 60000, 5000, 10);
    CO_ASSERT_OK(reused);
    EXPECT_EQ(*reused, queue);
    EXPECT_EQ(log_.records(),
              records({info, "Declared fanout exchange: " + EXCHANGE},
                      {info, "Found available queue '" + queue +
                                 "' (exists, 0 consumers) - ensuring queue/DLQ config is current"},
                      {info, "Declared queue: " + queue + " (message TTL: 5000ms)"},
                      {info, "Declared DLQ: " + dlq + " (TTL: 60000ms)"},
                      {info, "Declared fanout exchange: " + EXCHANGE},
                      {info, "Bound queue " + queue + " to exchange " + EXCHANGE}));
  });
}

TEST_F(Topology, BusyQueuesAreSkippedUntilTheAttemptsRunOut) {
  const std::string base = unique_name("busy");
  std::vector<std::string> candidates{EXCHANGE + "." + base};
  for (int n = 1; n <= 9; ++n) candidates.push_back(fmt::format("{}.{}-{}", EXCHANGE, base, n));
  for (const auto& q : candidates) track_pair(q);
  run_async([&]() -> asio::awaitable<void> {
    auto side_ = co_await side();
    CO_ASSERT_TRUE(side_);
    auto pool = co_await RabbitMQPool::create({BROKER_URL});
    CO_ASSERT_OK(pool);
    std::vector<amqp::Consumer> occupants;

    // The base queue is busy: the next candidate gets the suffix "-1".
    CO_ASSERT_OK(
        co_await side_->declare(candidates[0], queue_arguments(candidates[0] + ".dlq", 5000)));
    auto first = co_await side_->occupy(candidates[0]);
    CO_ASSERT_OK(first);
    occupants.push_back(std::move(*first));
    log_.clear();
    auto chosen =
        co_await (*pool)->setup_fanout_with_unique_queue_ttl(EXCHANGE, base, 60000, 5000, 10);
    CO_ASSERT_OK(chosen);
    EXPECT_EQ(*chosen, candidates[1]);
    EXPECT_EQ(log_.messages(debug),
              std::vector<std::string>(
                  1, "Queue '" + candidates[0] + "' has 1 active consumers, trying next"));
    EXPECT_EQ(log_.messages(info).back(), "Created new queue '" + candidates[1] +
                                              "' for consumer '" + base +
                                              "-1' (message TTL: 5000ms)");

    // All ten candidates busy: the search gives up.
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      CO_ASSERT_OK(
          co_await side_->declare(candidates[i], queue_arguments(candidates[i] + ".dlq", 5000)));
      auto occupant = co_await side_->occupy(candidates[i]);
      CO_ASSERT_OK(occupant);
      occupants.push_back(std::move(*occupant));
    }
    log_.clear();
    auto exhausted =
        co_await (*pool)->setup_fanout_with_unique_queue_ttl(EXCHANGE, base, 60000, 5000, 10);
    CO_ASSERT_TRUE(!exhausted);
    EXPECT_EQ(
        exhausted.error().message(),
        "RabbitMQ error: Could not find available queue after 10 attempts (base: " + base + ")");
    EXPECT_EQ(log_.messages(debug).size(), 10u);
  });
}

TEST_F(Topology, EnsureBindingVerifiesRecreatesTheExchangeAndNeverTheQueue) {
  const auto exchange = track_exchange(unique_name("ensure"));
  const auto queue = track_queue(unique_name("ensured"));
  run_async([&]() -> asio::awaitable<void> {
    auto side_ = co_await side();
    CO_ASSERT_TRUE(side_);
    auto pool = co_await RabbitMQPool::create({BROKER_URL});
    CO_ASSERT_OK(pool);
    CO_ASSERT_OK(co_await side_->declare(queue, {}));
    CO_ASSERT_OK(co_await (*pool)->setup_fanout_exchange(exchange));

    log_.clear();
    CO_ASSERT_OK(co_await (*pool)->ensure_fanout_binding(queue, exchange));
    EXPECT_EQ(log_.records(),
              records({debug, "Verified binding: queue " + queue + " -> exchange " + exchange}));

    // The exchange deleted at the broker is declared again and bound.
    auto c = co_await side_->channel();
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(co_await c->exchange_delete(exchange));
    log_.clear();
    CO_ASSERT_OK(co_await (*pool)->ensure_fanout_binding(queue, exchange));
    EXPECT_EQ(
        log_.records(),
        records({info, "Exchange " + exchange + " not found while binding queue " + queue +
                           ", re-creating exchange"},
                {info, "Declared fanout exchange: " + exchange},
                {info, "Re-established binding: queue " + queue + " -> exchange " + exchange}));
    CO_ASSERT_OK(co_await side_->publish(exchange, "", "through the new exchange"));
    bool arrived = false;
    for (int i = 0; i < 500 && !arrived; ++i) {
      auto state = co_await side_->inspect(queue);
      arrived = state && state->message_count == 1;
      if (!arrived) co_await idle_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(arrived);

    // The queue deleted at the broker is not re-created: the check fails.
    auto d = co_await side_->channel();
    CO_ASSERT_OK(d);
    CO_ASSERT_OK(co_await d->queue_delete(queue));
    log_.clear();
    auto failed = co_await (*pool)->ensure_fanout_binding(queue, exchange);
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().message(),
              "RabbitMQ error: Failed to bind queue " + queue + " to exchange " + exchange +
                  " after re-creating: channel closed by server: 404 NOT_FOUND - no queue '" +
                  queue + "' in vhost '/'");
    EXPECT_EQ(failed.error().reply_code(), 404);
    EXPECT_EQ(log_.messages(info).size(), 2u);  // the not-found line and the declaration
    auto gone = co_await side_->inspect(queue);
    EXPECT_FALSE(gone);
  });
}

TEST_F(Topology, ConsumeAppliesThePrefetchCount) {
  const std::string queues[2] = {track_queue(unique_name("unlimited")),
                                 track_queue(unique_name("limited"))};
  const auto missing = unique_name("missing");
  run_async([&]() -> asio::awaitable<void> {
    auto side_ = co_await side();
    CO_ASSERT_TRUE(side_);
    auto pool = co_await RabbitMQPool::create({BROKER_URL});
    CO_ASSERT_OK(pool);

    for (const std::uint16_t prefetch : {0, 1}) {
      const std::string& queue = queues[prefetch];
      CO_ASSERT_OK(co_await side_->declare(queue, {}));
      for (int i = 0; i < 3; ++i) CO_ASSERT_OK(co_await side_->publish("", queue, "m"));
      log_.clear();
      auto consumer = co_await (*pool)->consume(queue, "prefetch-test", prefetch);
      CO_ASSERT_OK(consumer);
      EXPECT_EQ(log_.records(),
                records({info, fmt::format("Started consuming from queue: {} (prefetch: {})", queue,
                                           prefetch)}));
      EXPECT_EQ(consumer->consumer_tag(), "prefetch-test");
      auto first = co_await consumer->next();
      CO_ASSERT_OK(first);
      CO_ASSERT_TRUE(first->has_value());
      // Nothing is acknowledged: with no limit all three leave the queue;
      // with a limit of one, two stay ready.
      const std::uint32_t ready = prefetch == 0 ? 0 : 2;
      bool settled = false;
      for (int i = 0; i < 500 && !settled; ++i) {
        auto state = co_await side_->inspect(queue);
        settled = state && state->message_count == ready;
        if (!settled) co_await idle_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(settled) << "prefetch " << prefetch;
    }

    auto failed = co_await (*pool)->consume(missing, "tag", 1);
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().message(),
              "RabbitMQ error: Failed to start consuming: channel closed by server: 404 NOT_FOUND "
              "- no queue '" +
                  missing + "' in vhost '/'");
    EXPECT_EQ(failed.error().reply_code(), 404);
  });
}

}  // namespace
