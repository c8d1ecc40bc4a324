// AlertConsumer against the local broker: events, acknowledgements and
// rejections, reconnection, shutdown, and the binding maintenance task.
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <functional>

#include "alert_monitor_core/alert_channel.h"
#include "alert_monitor_core/consumer.h"
#include "alert_monitor_core/shutdown_flag.h"
#include "support/broker.h"
#include "support/silent_listener.h"

// GCC 12 at -O1 reports a mismatched operator delete for some coroutine
// frames that use Asio's frame allocator; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace zorvane_test;
using namespace boost::asio::experimental::awaitable_operators;
using namespace alert_monitor_core;
using consumer::AlertConsumer;
using consumer::ConsumerTimings;
namespace amqp = zorvane_common::amqp;
namespace asio = boost::asio;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// A whitelisted exchange that nothing else in the system publishes to.
const std::string EXCHANGE = "zorvane.watchlist.commands";

// An evaluated alert as the pipeline publishes it, for `symbol`.
std::string alert_json(std::string_view symbol) {
  std::string json =
      R"({"symbol":"CVNA","timestamp":"2024-03-01T14:30:00.158241Z","alert_type":"hod_break","price":87.12,"volume":9873798,"volume_ratio":9.75,"session":"regular","details":{"type":"hod_break","previous_hod":86.00,"percent_above_hod":1.30,"break_count":4,"bar_timestamp":"2024-03-01T14:30:00.000000Z","first_break_ts":"2024-03-01T13:53:44.158241Z","acceleration_ratio":5.04},"data_source":"databento","quality_tier":"B","company_name":"Carvana Co.","industry":"Auto & Truck Dealerships","sector":"Consumer Cyclical","avg_volume":6200000,"gap_percent":17.22,"previous_close":82.58,"session_open":88.54,"short_percent":11.34,"market_cap":17054348902,"country":"United States","float_shares":104000000,"true_hod":87.59,"watchlist_source":"top_gainers","reverse_split_date":"2023-10-04T14:30:00.000000Z","is_etf":false,"shortable_indicator":3.0,"shortable_shares":2925647,"dollar_volume":860238453.13,"has_breaking_news":true,"breaking_news_keywords":["merger"],"news_sentiment":-0.378,"latest_news_ts":"2024-03-01T14:17:24.158241Z","news_headline":"Carvana Co. receives FDA clearance for diagnostic system","is_contract_news":false,"subscription_type":"standard","recommendation":"CAUTION","confidence_score":0.565,"total_points":32,"historical_win_rate":0.622,"sample_size":1996,"reasoning":["Historical win rate for this setup is above the 60% threshold"],"evaluation_latency_us":3338})";
  json.replace(json.find("CVNA"), 4, symbol);
  return json;
}

const char* kind(const events::AlertEvent& event) {
  static const char* const names[] = {"Evaluated",    "Row",   "News",      "Connected",
                                      "Disconnected", "Error", "Connecting"};
  return names[event.index()];
}

class AlertConsumerTest : public BrokerTest {
 protected:
  // The queue the consumer named `name` takes first on EXCHANGE, tracked for
  // removal with its DLQ.
  std::string first_queue(const std::string& name) {
    const std::string queue = EXCHANGE + ".alert-monitor-" + name;
    track_queue(queue + ".dlq");
    return track_queue(queue);
  }

  static asio::awaitable<amqp::Result<void>> publish(std::string exchange, std::string body) {
    auto connection = co_await amqp::Connection::open(BROKER_URL);
    if (!connection) co_return connection.error();
    auto channel = co_await connection->create_channel();
    if (!channel) co_return channel.error();
    co_return co_await channel->basic_publish(exchange, "", body);
  }

  static asio::awaitable<amqp::Result<amqp::QueueDeclareOk>> inspect(std::string queue) {
    auto connection = co_await amqp::Connection::open(BROKER_URL);
    if (!connection) co_return connection.error();
    auto channel = co_await connection->create_channel();
    if (!channel) co_return channel.error();
    co_return co_await channel->queue_declare(queue, {.passive = true});
  }

  // The next event, or nullopt when none came within `deadline` or the
  // channel closed.
  // The next event, passing over Connecting (sent before every attempt)
  // unless `with_connecting`.
  static asio::awaitable<std::optional<events::AlertEvent>> next_event(
      events::AlertReceiver& receiver, std::chrono::milliseconds deadline = 20s,
      bool with_connecting = false) {
    for (;;) {
      auto first = co_await (receiver.receive() || idle_for(deadline));
      if (first.index() == 1) co_return std::nullopt;
      auto& event = std::get<0>(first);
      if (!with_connecting && event && std::holds_alternative<events::Connecting>(*event)) continue;
      co_return std::move(event);
    }
  }

  // The kinds of the next `count` events ("-" for one that did not come).
  static asio::awaitable<std::string> next_kinds(events::AlertReceiver& receiver, int count) {
    std::string kinds;
    for (int i = 0; i < count; ++i) {
      auto event = co_await next_event(receiver);
      if (!kinds.empty()) kinds += ",";
      kinds += event ? kind(*event) : "-";
    }
    co_return kinds;
  }

  // What a dead-letter test does with its consumer: publishes through
  // `channel` to `queue` (or its dead-letter queue) and reads `receiver`.
  using DeadLetterExercise = std::function<asio::awaitable<void>(
      const std::string& queue, amqp::Channel& channel, events::AlertReceiver& receiver)>;
  // Runs `exercise` against a connected consumer at prefetch 1 whose dead
  // letters wait for a 1 s lull of its queue, `max_hold` at most.
  void with_dead_letter_consumer(std::chrono::milliseconds max_hold, DeadLetterExercise exercise);

  // One run of a consumer as a task of its own: the events it sends, its
  // shutdown flag and, once it has ended, its result. Keep it where it was
  // made: the task's completion writes to `result`.
  struct ConsumerRun {
    ConsumerRun(asio::any_io_executor executor, AlertConsumer& consumer)
        : channel(events::make_alert_channel(executor)), shutdown(executor) {
      asio::co_spawn(asio::make_strand(executor),
                     consumer.run(std::move(channel.sender), shutdown.subscribe()),
                     [this](std::exception_ptr, Result<void> r) { result = std::move(r); });
    }
    ConsumerRun(const ConsumerRun&) = delete;
    ConsumerRun& operator=(const ConsumerRun&) = delete;

    events::AlertReceiver& receiver() { return channel.receiver; }
    bool ended() const { return result.has_value(); }
    // Raises the flag; true once run has ended within `deadline`.
    asio::awaitable<bool> stop(std::chrono::milliseconds deadline = 20s) {
      shutdown.send(true);
      co_return co_await wait_until([this] { return ended(); }, deadline);
    }

    events::AlertChannel channel;
    events::ShutdownSender shutdown;
    std::optional<Result<void>> result;
  };

  static ConsumerTimings fast() {
    return ConsumerTimings{std::chrono::milliseconds(300), 1h, std::chrono::milliseconds(0)};
  }
};

void AlertConsumerTest::with_dead_letter_consumer(std::chrono::milliseconds max_hold,
                                                  DeadLetterExercise exercise) {
  const std::string name = unique_name("consumer");
  const std::string queue = first_queue(name);
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    ConsumerTimings timings = fast();
    timings.dead_letter_quiet = 1s;
    timings.dead_letter_max_hold = max_hold;
    auto created = co_await AlertConsumer::create(BROKER_URL, EXCHANGE, name, 1, timings);
    CO_ASSERT_TRUE(created);
    ConsumerRun run(executor, *created);
    auto& receiver = run.receiver();
    CO_ASSERT_TRUE(co_await next_event(receiver));  // Connected
    auto connection = co_await amqp::Connection::open(BROKER_URL);
    CO_ASSERT_OK(connection);
    auto channel = co_await connection->create_channel();
    CO_ASSERT_OK(channel);
    co_await exercise(queue, *channel, receiver);
    CO_ASSERT_TRUE(co_await run.stop());
  });
}

TEST_F(AlertConsumerTest, DeliveriesBecomeEvaluatedEventsThenAcknowledgements) {
  const std::string name = unique_name("consumer");
  const std::string queue = first_queue(name);
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // Prefetch 1: the second alert arrives only once the first was acked.
    auto created = co_await AlertConsumer::create(BROKER_URL, EXCHANGE, name, 1, fast());
    CO_ASSERT_TRUE(created);
    EXPECT_EQ(created->queue_name(), "alert-monitor-" + name);
    ConsumerRun run(executor, *created);
    auto& receiver = run.receiver();

    // The screen hears where the source connects: host and port only.
    auto connecting = co_await next_event(receiver, 20s, true);
    CO_ASSERT_TRUE(connecting && std::holds_alternative<events::Connecting>(*connecting));
    EXPECT_EQ(std::get<events::Connecting>(*connecting).target, "127.0.0.1:5672");
    auto connected = co_await next_event(receiver);
    CO_ASSERT_TRUE(connected);
    EXPECT_STREQ(kind(*connected), "Connected");
    CO_ASSERT_OK(co_await publish(EXCHANGE, alert_json("AAA")));
    CO_ASSERT_OK(co_await publish(EXCHANGE, alert_json("BBB")));
    for (const char* symbol : {"AAA", "BBB"}) {
      auto event = co_await next_event(receiver);
      CO_ASSERT_TRUE(event);
      CO_ASSERT_TRUE(std::holds_alternative<events::Evaluated>(*event));
      EXPECT_EQ(std::get<events::Evaluated>(*event).row.symbol, symbol);
    }
    const auto info_lines = log_.messages(info);
    EXPECT_EQ(std::count(info_lines.begin(), info_lines.end(), "Consuming from queue: " + queue),
              1);
    EXPECT_EQ(log_.count("Started periodic binding maintenance task (every 5 minutes)"), 1u);
    EXPECT_EQ(log_.count("Connected to RabbitMQ, consuming from " + queue), 1u);

    // Quitting while consuming: the stream is released and run succeeds.
    CO_ASSERT_TRUE(co_await run.stop());
    EXPECT_TRUE(*run.result);
    EXPECT_EQ(log_.count("Shutdown signal received"), 1u);
    bool released = false;
    for (int i = 0; i < 500 && !released; ++i) {
      auto state = co_await inspect(queue);
      released = state && state->consumer_count == 0 && state->message_count == 0;
      if (!released) co_await idle_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(released);
  });
}

// The flag may be set just as a delivery arrives; whichever wait wins, the
// consumer must still stop. Many rounds make that close race likely.
TEST_F(AlertConsumerTest, QuittingWhileDeliveriesPourInAlwaysStops) {
  const std::string name = unique_name("consumer");
  // Published to this test's queue alone: the exchange is shared with the
  // queues of other tests.
  const std::string queue = first_queue(name);
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto created = co_await AlertConsumer::create(BROKER_URL, EXCHANGE, name, 50, fast());
    CO_ASSERT_TRUE(created);
    auto connection = co_await amqp::Connection::open(BROKER_URL);
    CO_ASSERT_OK(connection);
    auto channel = co_await connection->create_channel();
    CO_ASSERT_OK(channel);
    const std::string body = alert_json("FLD");
    for (int round = 0; round < 40; ++round) {
      ConsumerRun run(executor, *created);
      auto& receiver = run.receiver();
      auto connected = co_await next_event(receiver);
      CO_ASSERT_TRUE(connected);
      const int quit_at = 10 + (round * 7) % 60;
      for (int i = 0; i < 80; ++i) {
        if (i == quit_at) run.shutdown.send(true);
        CO_ASSERT_OK(co_await channel->basic_publish("", queue, body));
      }
      SCOPED_TRACE("round " + std::to_string(round));
      CO_ASSERT_TRUE(co_await wait_until([&] { return run.ended(); }, 10s));
      EXPECT_TRUE(*run.result);
    }
    EXPECT_EQ(log_.count("Shutdown signal received"), 40u);
  });
}

TEST_F(AlertConsumerTest, BodyThatDoesNotDecodeIsDeadLetteredAndTheNextIsHandled) {
  const std::string name = unique_name("consumer");
  const std::string queue = first_queue(name);
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto created = co_await AlertConsumer::create(BROKER_URL, EXCHANGE, name, 10, fast());
    CO_ASSERT_TRUE(created);
    ConsumerRun run(executor, *created);
    auto& receiver = run.receiver();
    auto connected = co_await next_event(receiver);
    CO_ASSERT_TRUE(connected);

    CO_ASSERT_OK(co_await publish(EXCHANGE, "{}"));
    // A valid alert over the 1 MiB message limit is refused all the same.
    std::string oversized = alert_json("BIG");
    oversized.insert(1, R"("padding":")" + std::string(2 << 20, 'x') + R"(",)");
    CO_ASSERT_OK(co_await publish(EXCHANGE, oversized));
    CO_ASSERT_OK(co_await publish(EXCHANGE, alert_json("OK1")));
    // Neither produced an event: the next one is the valid alert.
    auto event = co_await next_event(receiver);
    CO_ASSERT_TRUE(event);
    CO_ASSERT_TRUE(std::holds_alternative<events::Evaluated>(*event));
    EXPECT_EQ(std::get<events::Evaluated>(*event).row.symbol, "OK1");
    const auto errors = log_.messages(err);
    CO_ASSERT_TRUE(errors.size() == 2);
    EXPECT_EQ(errors[0].rfind("Failed to parse evaluated alert: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("missing field"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[1],
              fmt::format("Failed to parse evaluated alert: message too large: {} bytes, "
                          "the limit is 1048576 bytes",
                          oversized.size()));

    // Both went to the dead-letter queue, where the consumer drops them with
    // a line of their own: they never become late rows.
    bool dropped = false;
    for (int i = 0; i < 500 && !dropped; ++i) {
      auto dlq = co_await inspect(queue + ".dlq");
      dropped = dlq && dlq->message_count == 0 &&
                log_.count_containing("Dropped a dead-lettered message that did not decode") > 0;
      if (!dropped) co_await idle_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(dropped) << log_.dump();
    auto late = co_await next_event(receiver, std::chrono::milliseconds(200));
    EXPECT_FALSE(late) << "nothing further comes of them";
    CO_ASSERT_TRUE(co_await run.stop());
  });
}

// Dead letters come back only when the own queue pauses: at prefetch 1 the
// consumer falls behind a publisher of 500 live alerts, so the queue has a
// backlog when the dead letters come, and both must follow every live one.
TEST_F(AlertConsumerTest, DeadLettersWaitForALullInTheQueue) {
  // Wide, for a loaded machine: batches of a backlog come far closer.
  with_dead_letter_consumer(
      20s,
      [](const std::string& queue, amqp::Channel& channel,
         events::AlertReceiver& receiver) -> asio::awaitable<void> {
        constexpr int LIVE = 500;
        const std::string body = alert_json("LIV");
        for (int i = 0; i < LIVE; ++i) {
          CO_ASSERT_OK(co_await channel.basic_publish("", queue, body));
        }
        for (const char* symbol : {"DL1", "DL2"}) {
          CO_ASSERT_OK(co_await channel.basic_publish("", queue + ".dlq", alert_json(symbol)));
        }
        int live = 0;
        std::vector<int> late_after;  // live alerts before each late one
        while (live < LIVE || late_after.size() < 2) {
          auto event = co_await next_event(receiver);
          CO_ASSERT_TRUE(event);  // every alert comes within the wait
          if (!std::holds_alternative<events::Evaluated>(*event)) continue;
          if (std::get<events::Evaluated>(*event).late) {
            late_after.push_back(live);
          } else {
            ++live;
          }
        }
        EXPECT_EQ(late_after, (std::vector<int>{LIVE, LIVE}));
      });
}

// A feed that never pauses still gets its dead letters back once the bound
// has passed: live alerts keep coming every few milliseconds, far inside the
// quiet the dead letters wait for, until both late rows have arrived.
TEST_F(AlertConsumerTest, DeadLettersAreHeldNoLongerThanTheBound) {
  with_dead_letter_consumer(
      300ms,
      [](const std::string& queue, amqp::Channel& channel,
         events::AlertReceiver& receiver) -> asio::awaitable<void> {
        const std::string body = alert_json("LIV");
        // Up to 20 s of live alerts, far beyond the bound even on a loaded machine.
        constexpr int MOST_LIVE = 2000;
        int published = 0;
        int live = 0;
        int late = 0;
        while (late < 2 && published < MOST_LIVE) {
          CO_ASSERT_OK(co_await channel.basic_publish("", queue, body));
          if (++published == 5) {
            for (const char* symbol : {"DL1", "DL2"}) {
              CO_ASSERT_OK(co_await channel.basic_publish("", queue + ".dlq", alert_json(symbol)));
            }
          }
          // Whatever came meanwhile, waiting no longer than the gap between two
          // live alerts.
          while (auto event = co_await next_event(receiver, 10ms)) {
            if (!std::holds_alternative<events::Evaluated>(*event)) continue;
            ++(std::get<events::Evaluated>(*event).late ? late : live);
          }
        }
        EXPECT_EQ(late, 2) << "after " << published << " live alerts, " << live << " received";
      });
}

TEST_F(AlertConsumerTest, ConnectionClosedByTheBrokerIsReportedAndConsumingResumes) {
  const std::string name = unique_name("consumer");
  const std::string queue = first_queue(name);
  TcpProxy proxy;
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto created = co_await AlertConsumer::create(proxy.url(), EXCHANGE, name, 10, fast());
    CO_ASSERT_TRUE(created);
    ConsumerRun run(executor, *created);
    auto& receiver = run.receiver();
    auto connected = co_await next_event(receiver);
    CO_ASSERT_TRUE(connected);

    EXPECT_EQ(close_connections_from_ports(proxy.upstream_ports()), 1);
    const std::string reason =
        "connection closed by server: 320 CONNECTION_FORCED - closed by test";
    auto failure = co_await next_event(receiver);
    CO_ASSERT_TRUE(failure && std::holds_alternative<events::Error>(*failure));
    EXPECT_EQ(std::get<events::Error>(*failure).text, reason);
    EXPECT_EQ(co_await next_kinds(receiver, 2), "Disconnected,Connected");
    EXPECT_EQ(log_.count("Consumer error: " + reason), 1u);
    EXPECT_EQ(log_.count("Reconnecting to RabbitMQ..."), 1u);

    // Same queue as before: a published alert still arrives.
    CO_ASSERT_OK(co_await publish(EXCHANGE, alert_json("RC1")));
    auto event = co_await next_event(receiver);
    CO_ASSERT_TRUE(event && std::holds_alternative<events::Evaluated>(*event));
    EXPECT_EQ(log_.count("Consuming from queue: " + queue), 1u);
    CO_ASSERT_TRUE(co_await run.stop());
  });
}

// Faults that take the queue away: the queue is declared again under its
// name, with its DLQ and binding, and alerts published afterwards arrive.
TEST_F(AlertConsumerTest, AQueueTakenAwayIsCreatedAgainAndConsumingResumes) {
  enum class Fault { QueueDeleted, RestartWithoutQueue };
  for (const Fault fault : {Fault::QueueDeleted, Fault::RestartWithoutQueue}) {
    SCOPED_TRACE(fault == Fault::QueueDeleted ? "queue deleted" : "restart without the queue");
    const std::string name = unique_name("consumer");
    const std::string queue = first_queue(name);
    TcpProxy proxy;
    log_.clear();
    run_async([&]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      // A pause long enough for the queue to be gone before it ends.
      auto created = co_await AlertConsumer::create(proxy.url(), EXCHANGE, name, 10,
                                                    ConsumerTimings{std::chrono::seconds(1), 1h});
      CO_ASSERT_TRUE(created);
      ConsumerRun run(executor, *created);
      auto& receiver = run.receiver();
      CO_ASSERT_TRUE(co_await next_event(receiver));

      auto side = co_await amqp::Connection::open(BROKER_URL);
      CO_ASSERT_OK(side);
      auto channel = co_await side->create_channel();
      CO_ASSERT_OK(channel);
      if (fault == Fault::QueueDeleted) {
        // The broker cancels the consumer: the stream ends.
        CO_ASSERT_OK(co_await channel->queue_delete(queue));
        EXPECT_EQ(co_await next_kinds(receiver, 2), "Disconnected,Connected");
        EXPECT_EQ(log_.count("Consumer stream ended"), 1u);
      } else {
        // What a broker restart does: the connection is forced closed and
        // the non-durable queue is gone when the consumer comes back.
        EXPECT_EQ(close_connections_from_ports(proxy.upstream_ports()), 1);
        CO_ASSERT_OK(co_await channel->queue_delete(queue));
        EXPECT_EQ(co_await next_kinds(receiver, 3), "Error,Disconnected,Connected");
      }
      EXPECT_EQ(log_.count("Re-creating queue " + queue + " and its binding"), 1u);
      EXPECT_EQ(log_.count("Reconnecting to RabbitMQ..."), 1u);
      auto state = co_await inspect(queue);
      CO_ASSERT_OK(state);
      EXPECT_EQ(state->consumer_count, 1u);
      CO_ASSERT_OK(co_await inspect(queue + ".dlq"));

      CO_ASSERT_OK(co_await publish(EXCHANGE, alert_json("BCK")));
      auto event = co_await next_event(receiver);
      CO_ASSERT_TRUE(event && std::holds_alternative<events::Evaluated>(*event));
      EXPECT_EQ(std::get<events::Evaluated>(*event).row.symbol, "BCK");
      CO_ASSERT_TRUE(co_await run.stop());
      EXPECT_TRUE(*run.result);
    });
  }
}

// A broker that accepts TCP and never answers holds a reconnection (and
// with it a re-creation of the queue) pending: quitting must not wait for it.
TEST_F(AlertConsumerTest, QuittingWhileTheBrokerNeverAnswersIsPrompt) {
  const std::string name = unique_name("consumer");
  const std::string queue = first_queue(name);
  TcpProxy proxy;
  std::optional<zorvane_test::SilentListener> silent;
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto created = co_await AlertConsumer::create(proxy.url(), EXCHANGE, name, 10, fast());
    CO_ASSERT_TRUE(created);
    ConsumerRun run(executor, *created);
    auto& receiver = run.receiver();
    CO_ASSERT_TRUE(co_await next_event(receiver));

    proxy.stop();
    silent.emplace(false, proxy.port());
    CO_ASSERT_TRUE(silent->listening());
    EXPECT_EQ(co_await next_kinds(receiver, 2), "Error,Disconnected");
    // The lost connection has no reply code: the queue is set up again first,
    // and that call now waits for the broker's first word.
    const std::string recreating = "Re-creating queue " + queue + " and its binding";
    CO_ASSERT_TRUE(co_await wait_until([&] { return log_.count(recreating) >= 1; }));
    const auto raised = std::chrono::steady_clock::now();
    CO_ASSERT_TRUE(co_await run.stop(std::chrono::milliseconds(1000)));
    EXPECT_LT(std::chrono::steady_clock::now() - raised, std::chrono::milliseconds(1000));
    EXPECT_TRUE(*run.result);
    // The abandoned attempt fails once the silent broker goes away. A check
    // of the binding waits for the pool's connection lock, which that attempt
    // holds: its warning shows that the attempt has ended, before this
    // test's execution context does.
    silent->close();
    created->start_binding_maintenance(executor, queue);
    const std::string warning = "Failed to verify binding " + queue + " -> " + EXCHANGE + ": ";
    CO_ASSERT_TRUE(co_await wait_until([&] {
      for (const auto& line : log_.messages(warn)) {
        if (line.rfind(warning, 0) == 0) return true;
      }
      return false;
    }));
  });
}

TEST_F(AlertConsumerTest, BrokerDownAtReconnectionIsRetriedEveryDelay) {
  const std::string name = unique_name("consumer");
  const std::string queue = first_queue(name);
  TcpProxy proxy;
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto created = co_await AlertConsumer::create(proxy.url(), EXCHANGE, name, 10, fast());
    CO_ASSERT_TRUE(created);
    ConsumerRun run(executor, *created);
    auto& receiver = run.receiver();
    auto connected = co_await next_event(receiver);
    CO_ASSERT_TRUE(connected);

    proxy.stop();
    EXPECT_EQ(co_await next_kinds(receiver, 2), "Error,Disconnected");  // the lost stream
    // A lost connection may mean a restarted node without the queue: every
    // attempt sets the queue up again first, and that is what fails.
    const std::string refused = fmt::format(
        "RabbitMQ error: Failed to create replacement channel for slot 0: RabbitMQ error: Failed "
        "to reconnect to RabbitMQ: connection to 127.0.0.1:{} failed: Connection refused (os "
        "error 111)",
        proxy.port());
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto failure = co_await next_event(receiver);
      CO_ASSERT_TRUE(failure && std::holds_alternative<events::Error>(*failure));
      EXPECT_EQ(std::get<events::Error>(*failure).text, refused);
      // The screen's few words, and when the next attempt starts.
      auto down = co_await next_event(receiver);
      CO_ASSERT_TRUE(down && std::holds_alternative<events::Disconnected>(*down));
      EXPECT_EQ(std::get<events::Disconnected>(*down).reason, "connection refused");
      EXPECT_TRUE(std::get<events::Disconnected>(*down).retry_at.has_value());
    }
    EXPECT_GE(log_.count("Failed to re-create queue " + queue + ": " + refused), 2u);

    proxy.start();
    // Attempts that failed before the restart may still be reported.
    bool back = false;
    for (int i = 0; i < 20 && !back; ++i) {
      auto event = co_await next_event(receiver);
      CO_ASSERT_TRUE(event);
      back = std::holds_alternative<events::Connected>(*event);
    }
    EXPECT_TRUE(back);
    CO_ASSERT_TRUE(co_await run.stop());
  });
}

// Waits for the first event of the kind `Kind`, skipping others; false
// when none came within `deadline`.
template <class Kind>
asio::awaitable<bool> event_of_kind(events::AlertReceiver& receiver,
                                    std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return false;
    auto event = co_await (receiver.receive() || idle_for(left));
    if (event.index() == 1) co_return false;
    const auto& received = std::get<0>(event);
    if (!received) co_return false;  // the channel closed
    if (std::holds_alternative<Kind>(*received)) co_return true;
  }
}

// A path to the broker that goes silent (no FIN, no RST) counts as lost
// within two of the URI's heartbeat intervals, and consuming resumes once
// the path carries traffic again.
TEST_F(AlertConsumerTest, ASilentPathIsLostByTheUrisHeartbeatAndConsumingResumes) {
  const std::string name = unique_name("consumer");
  first_queue(name);
  TcpProxy proxy;
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // Attempts through the silent path end at the URI's connect deadline.
    const std::string url = proxy.url() + "/?heartbeat=5&connection_timeout=2000";
    auto created = co_await AlertConsumer::create(url, EXCHANGE, name, 10, fast());
    CO_ASSERT_TRUE(created);
    ConsumerRun run(executor, *created);
    auto& receiver = run.receiver();
    CO_ASSERT_TRUE(co_await event_of_kind<events::Connected>(receiver, 20s));

    const auto silent_since = std::chrono::steady_clock::now();
    proxy.freeze();
    CO_ASSERT_TRUE(co_await event_of_kind<events::Disconnected>(receiver, 15s));
    EXPECT_LT(std::chrono::steady_clock::now() - silent_since, 15s);
    EXPECT_GE(log_.count_containing("Consumer error: heartbeat timeout"), 1u);

    proxy.thaw();
    CO_ASSERT_TRUE(co_await event_of_kind<events::Connected>(receiver, 30s));
    CO_ASSERT_OK(co_await publish(EXCHANGE, alert_json("HB1")));
    CO_ASSERT_TRUE(co_await event_of_kind<events::Evaluated>(receiver, 20s));
    CO_ASSERT_TRUE(co_await run.stop());
  });
}

// A broker that keeps the connection alive but never answers (the login
// passes, nothing after it is answered): each attempt gives up at the call
// deadline, and the next one comes after the pause.
TEST_F(AlertConsumerTest, ABrokerThatNeverAnswersIsGivenUpAtTheDeadlineAndRetried) {
  const std::string name = unique_name("consumer");
  const std::string queue = first_queue(name);
  TcpProxy proxy;
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    ConsumerTimings timings = fast();
    timings.call_timeout = std::chrono::milliseconds(1000);
    auto created = co_await AlertConsumer::create(proxy.url(), EXCHANGE, name, 10, timings);
    CO_ASSERT_TRUE(created);
    ConsumerRun run(executor, *created);
    auto& receiver = run.receiver();
    CO_ASSERT_TRUE(co_await event_of_kind<events::Connected>(receiver, 20s));

    proxy.swallow_after_login(true);
    proxy.stop();  // the lost connection brings an attempt through the proxy
    proxy.start();
    const std::string unanswered = "no answer from the broker within 1000 ms";
    std::vector<std::chrono::steady_clock::time_point> gave_up;
    while (gave_up.size() < 2) {
      auto event = co_await next_event(receiver);
      CO_ASSERT_TRUE(event);
      if (const auto* error = std::get_if<events::Error>(&*event);
          error && error->text.find(unanswered) != std::string::npos) {
        gave_up.push_back(std::chrono::steady_clock::now());
      }
    }
    // One attempt each: the deadline, then the pause, then the next.
    EXPECT_GE(gave_up[1] - gave_up[0], std::chrono::milliseconds(1000));
    EXPECT_GE(log_.count_containing("Failed to re-create queue " + queue + ": "), 2u);

    proxy.swallow_after_login(false);
    CO_ASSERT_TRUE(co_await event_of_kind<events::Connected>(receiver, 30s));
    CO_ASSERT_TRUE(co_await run.stop());
  });
}

TEST_F(AlertConsumerTest, QuittingDuringTheWaitEndsAtOnceWithoutALogLine) {
  const std::string name = unique_name("consumer");
  first_queue(name);
  TcpProxy proxy;
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // A reconnect delay far longer than the wait allowed below.
    auto created = co_await AlertConsumer::create(proxy.url(), EXCHANGE, name, 10,
                                                  ConsumerTimings{std::chrono::minutes(10), 1h});
    CO_ASSERT_TRUE(created);
    ConsumerRun run(executor, *created);
    auto& receiver = run.receiver();
    auto connected = co_await next_event(receiver);
    CO_ASSERT_TRUE(connected);
    proxy.stop();
    EXPECT_EQ(co_await next_kinds(receiver, 2), "Error,Disconnected");

    CO_ASSERT_TRUE(co_await run.stop(20s));
    EXPECT_TRUE(*run.result);
    EXPECT_EQ(log_.count("Shutdown signal received"), 0u);
    EXPECT_EQ(log_.count("Shutdown requested, stopping consumer"), 0u);
    EXPECT_EQ(log_.count("Reconnecting to RabbitMQ..."), 0u);
  });
}

TEST_F(AlertConsumerTest, FlagAlreadySetStopsAtTheLoopHeadWithoutEvents) {
  const std::string name = unique_name("consumer");
  first_queue(name);
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto created = co_await AlertConsumer::create(BROKER_URL, EXCHANGE, name, 10, fast());
    CO_ASSERT_TRUE(created);
    auto [sender, receiver] = events::make_alert_channel(executor);
    events::ShutdownSender shutdown(executor);
    auto flag = shutdown.subscribe();
    shutdown.send(true);
    auto result = co_await created->run(std::move(sender), std::move(flag));
    EXPECT_TRUE(result);
    EXPECT_EQ(log_.count("Shutdown requested, stopping consumer"), 1u);
    // The sender went with run: the channel is closed and was never used.
    auto event = co_await next_event(receiver);
    EXPECT_FALSE(event);
    EXPECT_TRUE(receiver.is_closed());
  });
}

TEST_F(AlertConsumerTest, QueueSetupFailureEndsRunWithAnErrorAndNoEvents) {
  const std::string name = unique_name("consumer");
  const std::string exchange = track_exchange(unique_name("not-whitelisted"));
  // The queues are declared before the binding step refuses the exchange.
  const std::string queue = track_queue(exchange + ".alert-monitor-" + name);
  track_queue(queue + ".dlq");
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto created = co_await AlertConsumer::create(BROKER_URL, exchange, name, 10, fast());
    CO_ASSERT_TRUE(created);
    auto [sender, receiver] = events::make_alert_channel(executor);
    events::ShutdownSender shutdown(executor);
    auto result = co_await created->run(std::move(sender), shutdown.subscribe());
    CO_ASSERT_TRUE(!result);
    const auto chain = result.error().chain();
    CO_ASSERT_TRUE(chain.size() == 2);
    EXPECT_EQ(chain[0], "Failed to setup fanout consumer queue");
    EXPECT_EQ(chain[1].rfind("RabbitMQ error: Unknown exchange '" + exchange +
                                 "'. Exchange must be declared in KNOWN_EXCHANGES whitelist",
                             0),
              0u)
        << chain[1];
    auto event = co_await next_event(receiver);
    EXPECT_FALSE(event);
    EXPECT_TRUE(receiver.is_closed());
  });
}

TEST_F(AlertConsumerTest, CreationFailureCarriesThePoolError) {
  run_async([&]() -> asio::awaitable<void> {
    auto created =
        co_await AlertConsumer::create("amqp://guest:guest@127.0.0.1:1", EXCHANGE, "terminal", 10);
    CO_ASSERT_TRUE(!created);
    const auto chain = created.error().chain();
    CO_ASSERT_TRUE(chain.size() == 2);
    EXPECT_EQ(chain[0], "Failed to create RabbitMQ pool");
    EXPECT_EQ(chain[1],
              "RabbitMQ error: Failed to connect: connection to 127.0.0.1:1 failed: Connection "
              "refused (os error 111)");
  });
}

TEST_F(AlertConsumerTest, BindingMaintenanceRecreatesADeletedExchange) {
  const std::string exchange = track_exchange(unique_name("maintained"));
  const std::string queue = track_queue(unique_name("maintained-queue"));
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto side = co_await amqp::Connection::open(BROKER_URL);
    CO_ASSERT_OK(side);
    auto channel = co_await side->create_channel();
    CO_ASSERT_OK(channel);
    CO_ASSERT_OK(co_await channel->exchange_declare(exchange, "fanout", {.durable = true}));
    CO_ASSERT_OK(co_await channel->queue_declare(queue, {}));
    CO_ASSERT_OK(co_await channel->queue_bind(queue, exchange, ""));

    auto created = co_await AlertConsumer::create(
        BROKER_URL, exchange, "maintenance", 10,
        ConsumerTimings{std::chrono::milliseconds(300), std::chrono::milliseconds(200)});
    CO_ASSERT_TRUE(created);
    log_.clear();
    created->start_binding_maintenance(executor, queue);
    EXPECT_EQ(log_.count("Started periodic binding maintenance task (every 5 minutes)"), 1u);
    const std::string verified = "Verified binding: queue " + queue + " -> exchange " + exchange;
    CO_ASSERT_TRUE(co_await wait_until([&] { return log_.count(verified) >= 1; }));

    CO_ASSERT_OK(co_await channel->exchange_delete(exchange));
    const std::string reestablished =
        "Re-established binding: queue " + queue + " -> exchange " + exchange;
    CO_ASSERT_TRUE(co_await wait_until([&] { return log_.count(reestablished) >= 1; }));
    EXPECT_EQ(log_.count("Exchange " + exchange + " not found while binding queue " + queue +
                         ", re-creating exchange"),
              1u);

    // The queue itself is never re-created: every check now warns.
    CO_ASSERT_OK(co_await channel->queue_delete(queue));
    const std::string warning =
        "Failed to verify binding " + queue + " -> " + exchange +
        ": RabbitMQ error: Failed to bind queue " + queue + " to exchange " + exchange +
        " after re-creating: channel closed by server: 404 NOT_FOUND - no queue '" + queue +
        "' in vhost '/'";
    CO_ASSERT_TRUE(co_await wait_until([&] { return log_.count(warning) >= 2; }));
    EXPECT_FALSE(co_await inspect(queue));
  });
}

}  // namespace
