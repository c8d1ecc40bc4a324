// The AMQP bridge against the local broker: methods and their answers,
// deliveries, the broker's refusals and closes, lost sockets, heartbeats and
// closing at the broker when handles are released.
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include "support/broker.h"
#include "support/silent_listener.h"
#include "zorvane_common/amqp/connection.h"
#include "zorvane_common/amqp/consumer.h"

namespace {

using namespace zorvane_common::amqp;
using namespace zorvane_test;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

class AmqpBridge : public BrokerTest {};

// A loopback port that nothing listens on.
std::uint16_t unused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST_F(AmqpBridge, DeclaresPublishesConsumesAndAcknowledges) {
  const auto queue = track_queue(unique_name("bridge"));
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::open(BROKER_URL);
    CO_ASSERT_OK(connection);
    EXPECT_TRUE(connection->is_open());
    auto channel = co_await connection->create_channel();
    CO_ASSERT_OK(channel);
    auto declared = co_await channel->queue_declare(queue, {});
    CO_ASSERT_OK(declared);
    EXPECT_EQ(declared->queue, queue);
    EXPECT_EQ(declared->consumer_count, 0u);

    CO_ASSERT_OK(co_await channel->basic_publish("", queue, "first"));
    CO_ASSERT_OK(co_await channel->basic_publish("", queue, std::string("sec\0ond", 7)));

    auto consumer_channel = co_await connection->create_channel();
    CO_ASSERT_OK(consumer_channel);
    auto consumer = co_await consumer_channel->basic_consume(queue, "tag-1", {});
    CO_ASSERT_OK(consumer);
    EXPECT_EQ(consumer->consumer_tag(), "tag-1");
    std::vector<std::string> expected_bodies;
    expected_bodies.push_back("first");
    expected_bodies.push_back(std::string("sec\0ond", 7));
    for (const std::string& expected : expected_bodies) {
      auto delivery = co_await consumer->next();
      CO_ASSERT_OK(delivery);
      CO_ASSERT_TRUE(delivery->has_value());
      EXPECT_EQ((*delivery)->body, expected);
      EXPECT_EQ((*delivery)->routing_key, queue);
      EXPECT_FALSE((*delivery)->redelivered);
      CO_ASSERT_OK(co_await consumer->channel().basic_ack((*delivery)->delivery_tag, false));
    }

    // Both were acknowledged: nothing is left, one consumer is attached.
    auto check = co_await channel->queue_declare(queue, {.passive = true});
    CO_ASSERT_OK(check);
    EXPECT_EQ(check->message_count, 0u);
    EXPECT_EQ(check->consumer_count, 1u);
  });
}

// The broker's count of unacknowledged deliveries of `queue`; -1 if unlisted.
int unacknowledged(const std::string& queue) {
  const auto listed =
      run_command({"rabbitmqctl", "-q", "list_queues", "name", "messages_unacknowledged"});
  std::istringstream lines(listed.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos && line.compare(0, tab, queue) == 0) {
      return std::atoi(line.c_str() + tab + 1);
    }
  }
  return -1;
}

// With room left in a large prefetch window an ack waits for the connection
// thread's next wake-up; with no further delivery to bring one, it still
// reaches the broker.
TEST_F(AmqpBridge, AWaitingAckReachesTheBrokerWithoutFurtherTraffic) {
  const auto queue = track_queue(unique_name("bridge-ack"));
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::open(BROKER_URL);
    CO_ASSERT_OK(connection);
    auto channel = co_await connection->create_channel();
    CO_ASSERT_OK(channel);
    CO_ASSERT_OK(co_await channel->queue_declare(queue, {}));
    for (int i = 0; i < 3; ++i) CO_ASSERT_OK(co_await channel->basic_publish("", queue, "m"));
    CO_ASSERT_OK(co_await channel->basic_qos(100, false));
    auto consumer = co_await channel->basic_consume(queue, "", {});
    CO_ASSERT_OK(consumer);
    std::uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
      auto delivery = co_await consumer->next();
      CO_ASSERT_OK(delivery);
      CO_ASSERT_TRUE(delivery->has_value());
      last = (*delivery)->delivery_tag;
    }
    consumer->channel().basic_ack_detached(last, /*multiple=*/true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int left = unacknowledged(queue);
    while (left != 0 && std::chrono::steady_clock::now() < deadline) left = unacknowledged(queue);
    EXPECT_EQ(left, 0);
    // The connection is still open: the ack was sent, not flushed by a close.
    EXPECT_TRUE(connection->is_open());
  });
}

// A wait that begins soon after a batch was handed out gathers: what arrives
// within its window comes out as one batch, which a quarter of the prefetch
// window ends early. After a quiet spell the first delivery comes out at
// once.
TEST_F(AmqpBridge, AWaitGathersDeliveriesWithinItsWindow) {
  constexpr int large_window = 64;
  constexpr int quarter = large_window / 4;
  for (const int prefetch : {large_window, 10}) {
    SCOPED_TRACE(prefetch);
    const auto queue = track_queue(unique_name("bridge-gather"));
    run_async([&]() -> asio::awaitable<void> {
      auto connection = co_await Connection::open(BROKER_URL);
      CO_ASSERT_OK(connection);
      auto publisher = co_await connection->create_channel();
      CO_ASSERT_OK(publisher);
      CO_ASSERT_OK(co_await publisher->queue_declare(queue, {}));
      auto channel = co_await connection->create_channel();
      CO_ASSERT_OK(channel);
      CO_ASSERT_OK(co_await channel->basic_qos(prefetch, false));
      auto consumer = co_await channel->basic_consume(queue, "", {});
      CO_ASSERT_OK(consumer);

      constexpr auto window = std::chrono::seconds(5);
      std::vector<Delivery> batch;
      CO_ASSERT_OK(co_await publisher->basic_publish("", queue, "quiet"));
      const auto started = std::chrono::steady_clock::now();
      auto more = co_await consumer->next_batch(batch, window);
      CO_ASSERT_OK(more);
      EXPECT_EQ(batch.size(), 1u);
      EXPECT_LT(std::chrono::steady_clock::now() - started, window / 2);
      // Acknowledged as taken, so that a small window keeps delivering.
      const auto acknowledge = [&] {
        consumer->channel().basic_ack_detached(batch.back().delivery_tag, /*multiple=*/true);
      };
      acknowledge();

      // Deliveries 30 ms apart, each published after the wait began.
      auto publish_spaced = [](Channel& channel, const std::string& queue,
                               int count) -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
          co_await idle_for(std::chrono::milliseconds(30));
          auto published = co_await channel.basic_publish("", queue, std::to_string(i));
          EXPECT_TRUE(published.has_value());
        }
      };
      batch.clear();
      const auto gathering = std::chrono::steady_clock::now();
      more = co_await (consumer->next_batch(batch, window) &&
                       publish_spaced(*publisher, queue, quarter));
      CO_ASSERT_OK(more);
      // A quarter of this window ended the wait: all of them in a window of
      // 64, the first two in the default window of 10.
      const auto enough = static_cast<std::size_t>(prefetch / 4);
      CO_ASSERT_TRUE(batch.size() == enough);
      acknowledge();
      while (batch.size() < static_cast<std::size_t>(quarter)) {
        more = co_await consumer->next_batch(batch, window);
        CO_ASSERT_OK(more);
        acknowledge();
      }
      EXPECT_LT(std::chrono::steady_clock::now() - gathering, window / 2);
      for (int i = 0; i < quarter; ++i) EXPECT_EQ(batch[i].body, std::to_string(i));
    });
  }
}

TEST_F(AmqpBridge, RefusalCarriesCodeNameAndTextAndClosesOnlyTheChannel) {
  const auto missing = unique_name("missing");
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::open(BROKER_URL);
    CO_ASSERT_OK(connection);
    auto channel = co_await connection->create_channel();
    CO_ASSERT_OK(channel);

    auto refused = co_await channel->queue_declare(missing, {.passive = true});
    CO_ASSERT_TRUE(!refused);
    const std::string expected =
        "channel closed by server: 404 NOT_FOUND - no queue '" + missing + "' in vhost '/'";
    EXPECT_EQ(refused.error().text, expected);
    EXPECT_EQ(refused.error().reply_code, 404);
    EXPECT_FALSE(channel->is_open());
    EXPECT_EQ(channel->state(), ChannelState::Closed);

    // The closed channel refuses further work at once, naming why.
    auto after = co_await channel->queue_declare(missing, {.passive = true});
    CO_ASSERT_TRUE(!after);
    EXPECT_EQ(after.error().text, fmt::format("channel {} is not open (state: closed, reason: {})",
                                              channel->id(), expected));
    EXPECT_EQ(after.error().reply_code, 404);

    // The connection is unaffected.
    EXPECT_TRUE(connection->is_open());
    auto fresh = co_await connection->create_channel();
    CO_ASSERT_OK(fresh);
    CO_ASSERT_OK(co_await fresh->exchange_declare("amq.fanout", "fanout", {.durable = true}));

    // A name that no short string can hold is refused before anything is sent.
    auto too_long = co_await fresh->queue_declare(std::string(256, 'q'), {});
    CO_ASSERT_TRUE(!too_long);
    EXPECT_EQ(too_long.error().text, "queue name is longer than 255 bytes");
    EXPECT_EQ(too_long.error().reply_code, 0);
    EXPECT_TRUE(fresh->is_open());
  });
}

TEST_F(AmqpBridge, ConnectFailuresAreClearAndNeverShowThePassword) {
  const std::uint16_t port = unused_port();
  const struct {
    std::string uri;
    std::string expected_prefix;
    std::uint16_t reply_code;
  } cases[] = {
      {url_for_port(port),
       fmt::format("connection to 127.0.0.1:{} failed: Connection refused", port), 0},
      {"amqp://guest:s3cret-pw@127.0.0.1:5672",
       "connection closed by server: 403 ACCESS_REFUSED - Login was refused", 403},
      {"amqp://guest:guest@127.0.0.1:5672/zt-no-such-vhost",
       "connection closed by server: 530 NOT_ALLOWED - ", 530},
      {"http://guest:s3cret-pw@127.0.0.1:5672", "invalid AMQP URI", 0},
      {"amqp://guest:guest@no-such-host.invalid:5672",
       "could not resolve host no-such-host.invalid", 0},
      // TLS towards a plain AMQP port fails in the handshake, cleanly.
      {"amqps://guest:s3cret-pw@127.0.0.1:5672", "connection to 127.0.0.1:5672 failed: ", 0},
  };
  for (const auto& c : cases) {
    run_async([&]() -> asio::awaitable<void> {
      auto connection = co_await Connection::open(c.uri);
      CO_ASSERT_TRUE(!connection);
      EXPECT_EQ(connection.error().text.substr(0, c.expected_prefix.size()), c.expected_prefix)
          << connection.error().text;
      EXPECT_EQ(connection.error().text.find("s3cret"), std::string::npos);
      EXPECT_EQ(connection.error().reply_code, c.reply_code) << c.uri;
    });
  }
}

// Each step of opening ends at its deadline against a broker that never
// answers: the TCP handshake, the AMQP login, the TLS handshake.
TEST_F(AmqpBridge, EveryOpeningStepEndsAtItsDeadline) {
  const SilentListener silent;
  const SilentListener unanswered(/*refuse_handshakes=*/true);
  const struct {
    std::string uri;
    std::string expected;
  } cases[] = {
      {fmt::format("amqp://guest:s3cret@127.0.0.1:{}", unanswered.port()),
       fmt::format("connection to 127.0.0.1:{} failed: no answer within 1000 ms",
                   unanswered.port())},
      {fmt::format("amqp://guest:s3cret@127.0.0.1:{}", silent.port()),
       "login failed: no answer within 1000 ms"},
      {fmt::format("amqps://guest:s3cret@127.0.0.1:{}", silent.port()),
       fmt::format("connection to 127.0.0.1:{} failed: no answer within 1000 ms", silent.port())},
      // The URI's deadline wins over the caller's.
      {fmt::format("amqp://guest:s3cret@127.0.0.1:{}?connection_timeout=700", silent.port()),
       "login failed: no answer within 700 ms"},
  };
  for (const auto& c : cases) {
    run_async(
        [&]() -> asio::awaitable<void> {
          ConnectionOptions options;
          options.connect_timeout = std::chrono::milliseconds(1000);
          auto connection = co_await Connection::open(c.uri, options);
          CO_ASSERT_TRUE(!connection);
          EXPECT_EQ(connection.error().text, c.expected);
          EXPECT_EQ(connection.error().reply_code, 0);
        },
        std::chrono::seconds(20));
  }
}

// A caller that stops waiting for an attempt (by cancelling its wait, or by
// going away with its execution context) is free at once, whatever step the
// attempt is in; the 10 s deadlines are not waited for.
TEST_F(AmqpBridge, AnAbandonedAttemptLetsGoAtOnce) {
  const SilentListener silent;
  const SilentListener unanswered(/*refuse_handshakes=*/true);
  const std::string uris[] = {
      url_for_port(unanswered.port()),                                 // TCP handshake
      url_for_port(silent.port()),                                     // login
      fmt::format("amqps://guest:guest@127.0.0.1:{}", silent.port()),  // TLS handshake
  };
  using Clock = std::chrono::steady_clock;
  for (const auto& uri : uris) {
    SCOPED_TRACE(uri);
    // Cancelled: a timer wins the race and the attempt's wait is cancelled.
    run_async([&]() -> asio::awaitable<void> {
      const auto start = Clock::now();
      auto raced = co_await (Connection::open(uri) || idle_for(std::chrono::milliseconds(200)));
      EXPECT_EQ(raced.index(), 1u);
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    });
    // Abandoned: the waiting coroutine is destroyed with its context.
    Clock::time_point released;
    {
      asio::io_context io;
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { co_await Connection::open(uri); }, asio::detached);
      io.run_for(std::chrono::milliseconds(200));
      released = Clock::now();
    }
    EXPECT_LT(Clock::now() - released, std::chrono::seconds(2));
  }
}

TEST_F(AmqpBridge, ChannelNumbersAreReusedLowestFirst) {
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::open(BROKER_URL);
    CO_ASSERT_OK(connection);
    std::vector<Channel> channels;
    for (int i = 0; i < 3; ++i) {
      auto channel = co_await connection->create_channel();
      CO_ASSERT_OK(channel);
      channels.push_back(*channel);
    }
    EXPECT_EQ(channels[2].id(), 3);
    CO_ASSERT_OK(co_await channels[1].close());
    auto second = co_await connection->create_channel();
    CO_ASSERT_OK(second);
    EXPECT_EQ(second->id(), 2);
    // Released handles free their number too, once the broker confirmed.
    channels.erase(channels.begin());
    auto first = co_await connection->create_channel();
    CO_ASSERT_OK(first);
    EXPECT_EQ(first->id(), 1);
    auto fourth = co_await connection->create_channel();
    CO_ASSERT_OK(fourth);
    EXPECT_EQ(fourth->id(), 4);
  });
}

TEST_F(AmqpBridge, NoDescriptorForTheWakeUpIsAnError) {
  asio::io_context io;
  std::optional<Result<Connection>> opened;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { opened = co_await Connection::open(BROKER_URL); },
      asio::detached);
  // The lowest free descriptor number becomes the limit: the next one fails.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  io.run();
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error().text,
            "could not create the wake-up descriptor: Too many open files (os error 24)");
}

TEST_F(AmqpBridge, UriPartsAndTheirDefaults) {
  // User, password, host, port and a percent-encoded vhost; then only a host,
  // the rest taking the AMQP defaults (guest, guest, 5672, "/"); a bare
  // trailing slash is the default vhost too.
  for (const std::string uri :
       {"amqp://guest:guest@127.0.0.1:5672/%2f", "amqp://127.0.0.1", "amqp://guest@127.0.0.1/%2F",
        "amqp://guest:guest@127.0.0.1:5672/"}) {
    run_async([&]() -> asio::awaitable<void> {
      auto connection = co_await Connection::open(uri);
      CO_ASSERT_OK(connection);
      auto channel = co_await connection->create_channel();
      CO_ASSERT_OK(channel);
    });
  }
}

TEST_F(AmqpBridge, BrokerCancelEndsTheStreamAfterQueuedDeliveries) {
  const auto queue = track_queue(unique_name("cancel"));
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::open(BROKER_URL);
    CO_ASSERT_OK(connection);
    auto channel = co_await connection->create_channel();
    CO_ASSERT_OK(channel);
    CO_ASSERT_OK(co_await channel->queue_declare(queue, {}));
    CO_ASSERT_OK(co_await channel->basic_publish("", queue, "before"));
    auto consumer_channel = co_await connection->create_channel();
    CO_ASSERT_OK(consumer_channel);
    auto consumer = co_await consumer_channel->basic_consume(queue, "", {.no_ack = true});
    CO_ASSERT_OK(consumer);
    EXPECT_FALSE(consumer->consumer_tag().empty());  // chosen by the broker

    // Deleting the queue makes the broker cancel the consumer (basic.cancel).
    auto first = co_await consumer->next();
    CO_ASSERT_OK(first);
    CO_ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->body, "before");
    CO_ASSERT_OK(co_await channel->queue_delete(queue));
    auto end = co_await consumer->next();
    CO_ASSERT_OK(end);
    EXPECT_FALSE(end->has_value());
    EXPECT_TRUE(consumer->cancelled_by_broker());
    EXPECT_TRUE(consumer->channel().is_open());
  });
}

TEST_F(AmqpBridge, ForcedCloseByTheBrokerFailsStreamsAndClosesEverything) {
  const auto queue = track_queue(unique_name("forced"));
  TcpProxy proxy;
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::open(proxy.url());
    CO_ASSERT_OK(connection);
    auto channel = co_await connection->create_channel();
    CO_ASSERT_OK(channel);
    CO_ASSERT_OK(co_await channel->queue_declare(queue, {}));
    auto consumer = co_await channel->basic_consume(queue, "forced", {});
    CO_ASSERT_OK(consumer);

    EXPECT_EQ(close_connections_from_ports(proxy.upstream_ports()), 1);
    auto failed = co_await consumer->next();
    CO_ASSERT_TRUE(!failed);
    const std::string reason =
        "connection closed by server: 320 CONNECTION_FORCED - closed by test";
    EXPECT_EQ(failed.error().text, reason);
    EXPECT_EQ(failed.error().reply_code, 320);
    EXPECT_FALSE(connection->is_open());
    EXPECT_EQ(connection->state(), ConnectionState::Closed);
    EXPECT_FALSE(channel->is_open());

    auto refused = co_await connection->create_channel();
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().text,
              "connection is not open (state: closed, reason: " + reason + ")");
    EXPECT_EQ(refused.error().reply_code, 320);
  });
}

TEST_F(AmqpBridge, LostSocketFailsTheStreamAndMarksTheConnectionFailed) {
  const auto queue = track_queue(unique_name("lost"));
  TcpProxy proxy;
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::open(proxy.url());
    CO_ASSERT_OK(connection);
    auto channel = co_await connection->create_channel();
    CO_ASSERT_OK(channel);
    CO_ASSERT_OK(co_await channel->queue_declare(queue, {}));
    auto consumer = co_await channel->basic_consume(queue, "lost", {});
    CO_ASSERT_OK(consumer);

    proxy.stop();
    auto failed = co_await consumer->next();
    CO_ASSERT_TRUE(!failed);
    EXPECT_FALSE(failed.error().text.empty());
    EXPECT_EQ(failed.error().reply_code, 0);
    EXPECT_EQ(connection->state(), ConnectionState::Error);
    EXPECT_FALSE(channel->is_open());
    auto ack = co_await channel->basic_ack(1, false);
    CO_ASSERT_TRUE(!ack);
    EXPECT_EQ(ack.error().text.substr(0, 38), "connection is not open (state: error, ");
  });
}

// How a consumer's stream stops, and what happens to the deliveries it had
// received but not handed out yet: after a broker cancel they can still be
// acknowledged and are handed out; after a failure or a close they cannot (the
// broker gives them to the next consumer) and are dropped, unless nothing
// needed acknowledging.
TEST_F(AmqpBridge, StreamStopsSayWhyAndDropWhatCanNoLongerBeAcknowledged) {
  enum class Stop { DeleteQueue, BadAck, CloseChannel, ForceClose, LoseSocket };
  const struct {
    const char* name;
    Stop stop;
    bool no_ack;
    ConsumerEnd end;
    std::uint16_t reply_code;  // of the failure
    int handed_out;            // of the three queued deliveries
  } cases[] = {
      {"broker cancel", Stop::DeleteQueue, false, ConsumerEnd::BrokerCancel, 0, 3},
      {"channel closed by the broker", Stop::BadAck, false, ConsumerEnd::Failed, 406, 0},
      {"channel closed by the broker, no ack", Stop::BadAck, true, ConsumerEnd::Failed, 406, 3},
      {"channel closed by this program", Stop::CloseChannel, false, ConsumerEnd::Closed, 0, 0},
      {"connection closed by the broker", Stop::ForceClose, false, ConsumerEnd::Failed, 320, 0},
      {"connection lost", Stop::LoseSocket, false, ConsumerEnd::Failed, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto queue = track_queue(unique_name("stop"));
    TcpProxy proxy;
    run_async([&]() -> asio::awaitable<void> {
      auto observer = co_await Connection::open(BROKER_URL);
      CO_ASSERT_OK(observer);
      auto setup = co_await observer->create_channel();
      CO_ASSERT_OK(setup);
      CO_ASSERT_OK(co_await setup->queue_declare(queue, {}));
      for (int i = 0; i < 3; ++i) CO_ASSERT_OK(co_await setup->basic_publish("", queue, "m"));

      auto connection = co_await Connection::open(proxy.url());
      CO_ASSERT_OK(connection);
      auto channel = co_await connection->create_channel();
      CO_ASSERT_OK(channel);
      auto consumer = co_await channel->basic_consume(queue, "", {.no_ack = c.no_ack});
      CO_ASSERT_OK(consumer);
      // All three are on their way to the consumer before the stop, which
      // the broker sends after them.
      auto ready = [&]() -> asio::awaitable<std::uint32_t> {
        auto probe = co_await observer->create_channel();
        if (!probe) co_return 99;
        auto state = co_await probe->queue_declare(queue, {.passive = true});
        co_return state ? state->message_count : 99;
      };
      bool sent = false;
      for (int i = 0; i < 500 && !sent; ++i) {
        sent = co_await ready() == 0;
        if (!sent) co_await idle_for(std::chrono::milliseconds(10));
      }
      CO_ASSERT_TRUE(sent);

      switch (c.stop) {
        case Stop::DeleteQueue:
          CO_ASSERT_OK(co_await setup->queue_delete(queue));
          break;
        case Stop::BadAck:
          CO_ASSERT_OK(co_await channel->basic_ack(999, false));
          break;
        case Stop::CloseChannel:
          CO_ASSERT_OK(co_await channel->close());
          break;
        case Stop::ForceClose:
          EXPECT_EQ(close_connections_from_ports(proxy.upstream_ports()), 1);
          break;
        case Stop::LoseSocket:
          proxy.stop();
          break;
      }
      // The stop has reached the client before the stream is read.
      CO_ASSERT_TRUE(
          co_await wait_until([&] { return consumer->end_reason() != ConsumerEnd::Running; }));
      int handed_out = 0;
      for (;;) {
        auto next = co_await consumer->next();
        if (next && next->has_value()) {
          ++handed_out;
          if (!c.no_ack) {
            // Only a broker cancel hands deliveries out here: they are acknowledged.
            CO_ASSERT_OK(co_await channel->basic_ack((*next)->delivery_tag, false));
          }
          continue;
        }
        EXPECT_EQ(consumer->end_reason(), c.end);
        EXPECT_EQ(consumer->cancelled_by_broker(), c.end == ConsumerEnd::BrokerCancel);
        if (c.end == ConsumerEnd::Failed) {
          CO_ASSERT_TRUE(!next);
          EXPECT_EQ(next.error().reply_code, c.reply_code) << next.error().text;
        } else {
          CO_ASSERT_OK(next);
        }
        break;
      }
      EXPECT_EQ(handed_out, c.handed_out);
      if (c.handed_out == 0) {
        // What was dropped is back in the queue for the next consumer.
        bool requeued = false;
        for (int i = 0; i < 500 && !requeued; ++i) {
          requeued = co_await ready() == 3;
          if (!requeued) co_await idle_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(requeued);
      }
    });
  }
}

TEST_F(AmqpBridge, IdleConnectionOutlivesSeveralHeartbeatIntervals) {
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::open(
        BROKER_URL, ConnectionOptions{.heartbeat = std::chrono::seconds(1)});
    CO_ASSERT_OK(connection);
    EXPECT_EQ(connection->heartbeat_seconds(), 1);
    auto channel = co_await connection->create_channel();
    CO_ASSERT_OK(channel);
    // The broker drops a client that stays silent for two intervals.
    co_await idle_for(std::chrono::milliseconds(4500));
    EXPECT_TRUE(connection->is_open());
    EXPECT_TRUE(channel->is_open());
    CO_ASSERT_OK(co_await channel->exchange_declare("amq.direct", "direct", {.durable = true}));
  });
}

// The broker proposes 60 s; the URI's heartbeat wins over the caller's.
TEST_F(AmqpBridge, HeartbeatIsTheBrokerProposalUnlessTheUriAsks) {
  const struct {
    std::string uri;
    int negotiated;
  } cases[] = {
      {BROKER_URL, 60}, {BROKER_URL + "?heartbeat=7", 7}, {BROKER_URL + "/?heartbeat=0", 0}};
  for (const auto& c : cases) {
    run_async([&]() -> asio::awaitable<void> {
      ConnectionOptions options;
      options.heartbeat = std::chrono::seconds(30);
      auto connection =
          co_await Connection::open(c.uri, c.uri == BROKER_URL ? ConnectionOptions{} : options);
      CO_ASSERT_OK(connection);
      EXPECT_EQ(connection->heartbeat_seconds(), c.negotiated) << c.uri;
    });
  }
}

// The peak resident size of this process, in bytes, since the last reset.
std::int64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

// Restarts the peak at the present resident size.
bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// A body over the consumer's limit is dropped frame by frame as it comes:
// the process never holds it, and the next delivery is whole.
TEST_F(AmqpBridge, ABodyOverTheLimitIsDroppedFromItsHeader) {
  const auto queue = track_queue(unique_name("oversized"));
  constexpr std::size_t LIMIT = std::size_t{1} << 20;
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::open(BROKER_URL);
    CO_ASSERT_OK(connection);
    auto channel = co_await connection->create_channel();
    CO_ASSERT_OK(channel);
    CO_ASSERT_OK(co_await channel->queue_declare(queue, {}));
    {
      const std::string huge(4 * LIMIT, 'x');
      CO_ASSERT_OK(co_await channel->basic_publish("", queue, huge));
      CO_ASSERT_OK(co_await channel->basic_publish("", queue, std::string(LIMIT, 'y')));
    }
    const bool reset = reset_peak_resident();
    const std::int64_t before = peak_resident_bytes();

    BasicConsumeOptions options;
    options.max_body_bytes = LIMIT;
    auto consumer = co_await channel->basic_consume(queue, "", options);
    CO_ASSERT_OK(consumer);
    auto refused = co_await consumer->next();
    CO_ASSERT_TRUE(refused && *refused);
    EXPECT_TRUE((*refused)->body_refused);
    EXPECT_TRUE((*refused)->body.empty());
    EXPECT_EQ((*refused)->body_size, 4 * LIMIT);
    auto whole = co_await consumer->next();
    CO_ASSERT_TRUE(whole && *whole);
    EXPECT_FALSE((*whole)->body_refused);
    EXPECT_EQ((*whole)->body, std::string(LIMIT, 'y'));
    CO_ASSERT_OK(co_await channel->basic_nack((*refused)->delivery_tag, false, false));
    CO_ASSERT_OK(co_await channel->basic_ack((*whole)->delivery_tag, false));

    // The 4 MiB body, once whole, would raise the peak by at least its size
    // (twice: the library's copy, then ours); the 1 MiB one is kept.
    const std::int64_t growth = peak_resident_bytes() - before;
    if (reset) {
      EXPECT_LT(growth, static_cast<std::int64_t>(4 * LIMIT)) << "peak grew by " << growth;
    }
    std::printf("peak resident growth while receiving: %lld bytes (peak now %lld)\n",
                static_cast<long long>(growth), static_cast<long long>(peak_resident_bytes()));
  });
}

// Without a prefetch count, a consumer that takes nothing holds at most
// 1,000 deliveries; the rest wait unread, and all come, in order, once it
// takes them.
TEST_F(AmqpBridge, AnUnboundedConsumerHoldsAtMostAThousandDeliveries) {
  const auto queue = track_queue(unique_name("flood"));
  constexpr int SENT = 2500;
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::open(BROKER_URL);
    CO_ASSERT_OK(connection);
    auto channel = co_await connection->create_channel();
    CO_ASSERT_OK(channel);
    CO_ASSERT_OK(co_await channel->queue_declare(queue, {}));
    for (int i = 0; i < SENT; ++i) {
      CO_ASSERT_OK(co_await channel->basic_publish("", queue, std::to_string(i)));
    }
    auto consumer = co_await channel->basic_consume(queue, "", {.no_ack = true});
    CO_ASSERT_OK(consumer);
    // Long enough for the broker to send everything it may.
    co_await idle_for(std::chrono::milliseconds(1500));
    std::vector<Delivery> batch;
    auto taken = co_await consumer->next_batch(batch);
    CO_ASSERT_TRUE(taken && *taken);
    // The first delivery taken makes room for one more before the batch
    // takes the rest.
    EXPECT_GE(batch.size(), 1000u);
    EXPECT_LE(batch.size(), 1001u);
    while (batch.size() < SENT) {
      auto more = co_await consumer->next_batch(batch);
      CO_ASSERT_TRUE(more && *more);
    }
    for (int i = 0; i < SENT; ++i) EXPECT_EQ(batch[i].body, std::to_string(i));
  });
}

TEST_F(AmqpBridge, ReleasingTheLastHandlesClosesAtTheBroker) {
  const auto consumed = track_queue(unique_name("released"));
  const auto exclusive = track_queue(unique_name("exclusive"));
  run_async([&]() -> asio::awaitable<void> {
    auto observer = co_await Connection::open(BROKER_URL);
    CO_ASSERT_OK(observer);
    auto setup = co_await observer->create_channel();
    CO_ASSERT_OK(setup);
    CO_ASSERT_OK(co_await setup->queue_declare(consumed, {}));
    auto consumers_of = [&](const std::string& queue) -> asio::awaitable<Result<QueueDeclareOk>> {
      auto channel = co_await observer->create_channel();
      if (!channel) co_return channel.error();
      co_return co_await channel->queue_declare(queue, {.passive = true});
    };

    {
      auto other = co_await Connection::open(BROKER_URL);
      CO_ASSERT_OK(other);
      auto channel = co_await other->create_channel();
      CO_ASSERT_OK(channel);
      CO_ASSERT_OK(co_await channel->basic_consume(consumed, "held", {}));
      // The consumer was released with the expression; the channel and the
      // connection are still held here.
      CO_ASSERT_OK(co_await channel->queue_declare(exclusive, {.exclusive = true}));
    }
    // Releasing the connection closed it: its exclusive queue is gone.
    auto gone = co_await consumers_of(exclusive);
    CO_ASSERT_TRUE(!gone);
    EXPECT_NE(gone.error().text.find("404 NOT_FOUND"), std::string::npos);
    auto count = co_await consumers_of(consumed);
    CO_ASSERT_OK(count);
    EXPECT_EQ(count->consumer_count, 0u);

    // A consumer and its channel released together close at the broker too.
    {
      auto own = co_await observer->create_channel();
      CO_ASSERT_OK(own);
      auto consumer = co_await own->basic_consume(consumed, "kept", {});
      CO_ASSERT_OK(consumer);
      auto held = co_await consumers_of(consumed);
      CO_ASSERT_OK(held);
      EXPECT_EQ(held->consumer_count, 1u);
    }
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
      auto now = co_await consumers_of(consumed);
      closed = now && now->consumer_count == 0;
      if (!closed) co_await idle_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(closed);
  });
}

// A stop while the I/O thread waits to send (the broker stopped reading, so
// its buffers and ours are full) cuts the socket: the last handle's release
// returns within a second, however long the polite close could wait.
TEST_F(AmqpBridge, AStopDuringABlockedSendReturnsWithinASecond) {
  using Clock = std::chrono::steady_clock;
  TcpProxy proxy;
  std::atomic<int> published{0};
  std::atomic<bool> failed{false};
  Clock::time_point released;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          ConnectionOptions options;
          options.close_timeout = std::chrono::seconds(5);
          auto connection = co_await Connection::open(proxy.url(), options);
          if (!connection) {
            failed = true;
            co_return;
          }
          auto channel = co_await connection->create_channel();
          if (!channel) {
            failed = true;
            co_return;
          }
          proxy.freeze();
          const std::string body(256 * 1024, 'x');
          while (co_await channel->basic_publish("", "nowhere", body)) ++published;
          failed = true;
        },
        asio::detached);
    // Runs until the publishes stop going out: the buffers are full.
    int seen = -1;
    for (const auto give_up = Clock::now() + std::chrono::seconds(30);
         Clock::now() < give_up && !failed;) {
      io.run_for(std::chrono::milliseconds(500));
      if (published > 0 && published == seen) break;
      seen = published;
    }
    ASSERT_FALSE(failed.load());
    ASSERT_GT(published.load(), 0);
    released = Clock::now();
  }  // the waiting coroutine goes with its context, and its handles with it
  EXPECT_LT(Clock::now() - released, std::chrono::seconds(1));
}

TEST_F(AmqpBridge, CancelledWaitLosesNoDelivery) {
  const auto queue = track_queue(unique_name("cancelled"));
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::open(BROKER_URL);
    CO_ASSERT_OK(connection);
    auto channel = co_await connection->create_channel();
    CO_ASSERT_OK(channel);
    CO_ASSERT_OK(co_await channel->queue_declare(queue, {}));
    auto consumer_channel = co_await connection->create_channel();
    CO_ASSERT_OK(consumer_channel);
    auto consumer = co_await consumer_channel->basic_consume(queue, "", {.no_ack = true});
    CO_ASSERT_OK(consumer);

    // Nothing queued: the timer wins and the wait for a delivery is cancelled.
    auto raced = co_await (consumer->next() || idle_for(std::chrono::milliseconds(50)));
    EXPECT_EQ(raced.index(), 1u);

    CO_ASSERT_OK(co_await channel->basic_publish("", queue, "after"));
    auto delivery = co_await consumer->next();
    CO_ASSERT_OK(delivery);
    CO_ASSERT_TRUE(delivery->has_value());
    EXPECT_EQ((*delivery)->body, "after");
  });
}

}  // namespace
