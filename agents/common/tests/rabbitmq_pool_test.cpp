// RabbitMQPool against the local broker: construction, channel hand-out and
// every repair path, with their log lines and error texts.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/broker.h"
#include "support/pool_access.h"
#include "support/silent_listener.h"
#include "zorvane_common/rabbitmq.h"

namespace {

using namespace zorvane_common::rabbitmq;
using namespace zorvane_test;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
using Access = RabbitMQPoolTestAccess;

class Pool : public BrokerTest {
 protected:
  static std::uint16_t unused_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
  }
  // Waits until the pool has noticed that its connection is gone.
  static asio::awaitable<bool> connection_lost(RabbitMQPool& pool) {
    co_return co_await wait_until([&] { return !Access::connection(pool).is_open(); });
  }
  const std::string dead = "RabbitMQ connection is dead, attempting to reconnect...";
  const std::string reconnected = "Successfully reconnected to RabbitMQ";
  std::string replaced(int slot) {
    return fmt::format("Replaced closed channel in pool slot {} with new channel", slot);
  }
};

TEST_F(Pool, CreationLogsWithTheUrlPasswordMasked) {
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await RabbitMQPool::create({BROKER_URL, 2});
    CO_ASSERT_OK(pool);
    EXPECT_EQ(log_.records(),
              records({info, "Connecting to RabbitMQ: amqp://guest:***@127.0.0.1:5672"},
                      {info, "Connected to RabbitMQ"}, {debug, "Created channel 0"},
                      {debug, "Created channel 1"}));
    EXPECT_TRUE(Access::slot_channel(**pool, 0).is_open());
    EXPECT_TRUE(Access::slot_channel(**pool, 1).is_open());
    EXPECT_EQ((*pool)->settings().url, BROKER_URL);
  });
}

TEST_F(Pool, CreationFailuresAreReportedAndLeaveNothingOpen) {
  const std::uint16_t port = unused_port();
  run_async([&]() -> asio::awaitable<void> {
    auto empty = co_await RabbitMQPool::create({BROKER_URL, 0});
    CO_ASSERT_TRUE(!empty);
    EXPECT_EQ(empty.error().message(),
              "RabbitMQ error: Invalid pool size 0: the pool needs at least one channel slot");
    EXPECT_TRUE(log_.records().empty());

    auto unreachable = co_await RabbitMQPool::create({url_for_port(port), 1});
    CO_ASSERT_TRUE(!unreachable);
    EXPECT_EQ(unreachable.error().message(),
              fmt::format("RabbitMQ error: Failed to connect: connection to 127.0.0.1:{} failed: "
                          "Connection refused (os error 111)",
                          port));
    EXPECT_EQ(unreachable.error().reply_code(), 0);
    EXPECT_EQ(log_.records(), records({info, fmt::format("Connecting to RabbitMQ: "
                                                         "amqp://guest:***@127.0.0.1:{}",
                                                         port)}));
  });
}

// A node URI that cannot work is refused before any node is tried, and the
// log shows the URIs masked, query and all.
TEST_F(Pool, AnUnusableNodeUriIsRefusedBeforeAnyAttempt) {
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await RabbitMQPool::create({BROKER_URL + "," + BROKER_URL + "?hearbeat=5", 1});
    CO_ASSERT_TRUE(!pool);
    EXPECT_EQ(pool.error().message(),
              "RabbitMQ error: Failed to connect: invalid AMQP URI: unknown query parameter "
              "\"hearbeat\" (known: heartbeat, connection_timeout, channel_max, frame_max, "
              "cacertfile, certfile, keyfile, verify, server_name_indication)");
    EXPECT_EQ(log_.records(), records({info,
                                       "Connecting to RabbitMQ: amqp://guest:***@127.0.0.1:5672, "
                                       "amqp://guest:***@127.0.0.1:5672?hearbeat=5"}));
  });
}

TEST_F(Pool, SlotIndicesCycleOverTheSlots) {
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await RabbitMQPool::create({BROKER_URL, 3});
    CO_ASSERT_OK(pool);
    std::vector<std::uint64_t> indices;
    for (int i = 0; i < 7; ++i) indices.push_back((*pool)->next_channel_index());
    EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 1, 2, 0, 1, 2, 0}));
  });
}

TEST_F(Pool, HealthyRequestOpensOneNewChannelAndLogsNothing) {
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await RabbitMQPool::create({BROKER_URL, 1});
    CO_ASSERT_OK(pool);
    const auto slot = Access::slot_channel(**pool, 0);
    log_.clear();

    auto first = co_await (*pool)->get_healthy_channel();
    CO_ASSERT_OK(first);
    auto second = co_await (*pool)->get_healthy_channel();
    CO_ASSERT_OK(second);
    EXPECT_TRUE(first->is_open());
    // Channel numbers are handed out one after the other: one channel each.
    EXPECT_EQ(first->id(), slot.id() + 1);
    EXPECT_EQ(second->id(), slot.id() + 2);
    EXPECT_EQ(Access::slot_channel(**pool, 0).id(), slot.id());
    EXPECT_TRUE(slot.is_open());
    EXPECT_TRUE(log_.records().empty());
  });
}

TEST_F(Pool, ClosedSlotChannelIsReplaced) {
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await RabbitMQPool::create({BROKER_URL, 1});
    CO_ASSERT_OK(pool);
    auto old_slot = Access::slot_channel(**pool, 0);
    CO_ASSERT_OK(co_await old_slot.close());
    log_.clear();

    auto channel = co_await (*pool)->get_healthy_channel();
    CO_ASSERT_OK(channel);
    const auto new_slot = Access::slot_channel(**pool, 0);
    // Two channels opened: the slot's replacement (which takes the closed
    // channel's number again), then the caller's.
    EXPECT_TRUE(new_slot.is_open());
    EXPECT_EQ(new_slot.id(), old_slot.id());
    EXPECT_EQ(channel->id(), old_slot.id() + 1);
    EXPECT_TRUE(channel->is_open());
    EXPECT_EQ(log_.records(), records({warn, replaced(0)}));
  });
}

TEST_F(Pool, ConnectionClosedByTheBrokerIsReestablishedWithinOneRequest) {
  TcpProxy proxy;
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await RabbitMQPool::create({proxy.url(), 1});
    CO_ASSERT_OK(pool);
    EXPECT_EQ(close_connections_from_ports(proxy.upstream_ports()), 1);
    CO_ASSERT_TRUE(co_await connection_lost(**pool));
    log_.clear();

    auto channel = co_await (*pool)->get_healthy_channel();
    CO_ASSERT_OK(channel);
    EXPECT_TRUE(channel->is_open());
    EXPECT_TRUE(Access::connection(**pool).is_open());
    EXPECT_TRUE(Access::slot_channel(**pool, 0).is_open());
    EXPECT_EQ(log_.records(), records({warn, dead}, {info, reconnected}, {warn, replaced(0)}));
    CO_ASSERT_OK(co_await channel->exchange_declare("amq.fanout", "fanout", {.durable = true}));
  });
}

TEST_F(Pool, UnreachableBrokerFailsEachRequestAndTheNextOneTriesAgain) {
  TcpProxy proxy;
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await RabbitMQPool::create({proxy.url(), 1});
    CO_ASSERT_OK(pool);
    proxy.stop();
    CO_ASSERT_TRUE(co_await connection_lost(**pool));
    log_.clear();

    const std::string expected = fmt::format(
        "RabbitMQ error: Failed to create replacement channel for slot 0: RabbitMQ error: Failed "
        "to reconnect to RabbitMQ: connection to 127.0.0.1:{} failed: Connection refused (os "
        "error 111)",
        proxy.port());
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto failed = co_await (*pool)->get_healthy_channel();
      CO_ASSERT_TRUE(!failed);
      EXPECT_EQ(failed.error().message(), expected);
      EXPECT_EQ(log_.count(dead), static_cast<std::size_t>(attempt));
      EXPECT_FALSE(Access::slot_channel(**pool, 0).is_open());
    }
    EXPECT_EQ(log_.count(reconnected), 0u);

    proxy.start();
    log_.clear();
    auto channel = co_await (*pool)->get_healthy_channel();
    CO_ASSERT_OK(channel);
    EXPECT_EQ(log_.records(), records({warn, dead}, {info, reconnected}, {warn, replaced(0)}));
  });
}

TEST_F(Pool, ConcurrentRequestsOnADeadConnectionReconnectOnce) {
  TcpProxy proxy;
  run_async([&]() -> asio::awaitable<void> {
    // Two slots, so the two requests probe different slots and meet only at
    // the connection lock.
    auto pool = co_await RabbitMQPool::create({proxy.url(), 2});
    CO_ASSERT_OK(pool);
    proxy.stop();
    CO_ASSERT_TRUE(co_await connection_lost(**pool));
    proxy.start();
    log_.clear();

    auto [a, b] = co_await ((*pool)->get_healthy_channel() && (*pool)->get_healthy_channel());
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(b);
    EXPECT_EQ(log_.count(dead), 1u);
    EXPECT_EQ(log_.count(reconnected), 1u);
    EXPECT_EQ(log_.count(replaced(0)), 1u);
    EXPECT_EQ(log_.count(replaced(1)), 1u);
    EXPECT_EQ(log_.records().size(), 4u);
    EXPECT_EQ(proxy.upstream_ports().size(), 1u);  // one new connection
  });
}

TEST(PoolNodes, ASettingsUrlSplitsIntoNodeUrls) {
  using List = std::vector<std::string>;
  const struct {
    const char* url;
    List nodes;
  } cases[] = {
      {"amqp://guest:guest@a:5672", List{"amqp://guest:guest@a:5672"}},
      // A comma that does not start another URL belongs to this one.
      {"amqp://guest:pa,ss@a", List{"amqp://guest:pa,ss@a"}},
      {" amqp://a , AMQPS://u:p@b:5671/v,amqp://c ",
       List{"amqp://a", "AMQPS://u:p@b:5671/v", "amqp://c"}},
      {"", List{""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_node_urls(c.url), c.nodes) << c.url;
}

// Nodes of a cluster: each attempt tries them in turn, starting after the one
// that failed last, and the log names each failure and the node connected to.
TEST_F(Pool, ClusterNodesAreTriedInTurn) {
  const std::uint16_t down = unused_port();
  TcpProxy a;
  TcpProxy b;
  auto node = [](std::uint16_t port) { return fmt::format("amqp://guest:***@127.0.0.1:{}", port); };
  auto refused = [&](std::uint16_t port) {
    return fmt::format(
        "Failed to connect to RabbitMQ node {}: connection to 127.0.0.1:{} failed: Connection "
        "refused (os error 111)",
        node(port), port);
  };
  const std::string url = fmt::format("{}, {} ,{}", url_for_port(down), a.url(), b.url());
  run_async([&]() -> asio::awaitable<void> {
    auto pool = co_await RabbitMQPool::create({url, 1});
    CO_ASSERT_OK(pool);
    EXPECT_EQ(log_.records(),
              records({info, fmt::format("Connecting to RabbitMQ: {}, {}, {}", node(down),
                                         node(a.port()), node(b.port()))},
                      {warn, refused(down)}, {info, "Connected to RabbitMQ"},
                      {info, "Connected to RabbitMQ node: " + node(a.port())},
                      {debug, "Created channel 0"}));

    // Node a closes the connection: the next attempt starts after it, at b.
    EXPECT_EQ(close_connections_from_ports(a.upstream_ports()), 1);
    CO_ASSERT_TRUE(co_await connection_lost(**pool));
    log_.clear();
    auto channel = co_await (*pool)->get_healthy_channel();
    CO_ASSERT_OK(channel);
    EXPECT_EQ(log_.records(), records({warn, dead}, {info, reconnected},
                                      {info, "Connected to RabbitMQ node: " + node(b.port())},
                                      {warn, replaced(0)}));

    // Every node down: one try of each, after b; the error is the last one's.
    a.stop();
    b.stop();
    CO_ASSERT_TRUE(co_await connection_lost(**pool));
    log_.clear();
    auto failed = co_await (*pool)->create_channel_internal();
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().message(),
              fmt::format("RabbitMQ error: Failed to reconnect to RabbitMQ: connection to "
                          "127.0.0.1:{} failed: Connection refused (os error 111)",
                          b.port()));
    EXPECT_EQ(log_.records(), records({warn, dead}, {warn, refused(down)},
                                      {warn, refused(a.port())}, {warn, refused(b.port())}));
  });
}

TEST_F(Pool, AbandonedCreationLetsGoAtOnce) {
  const SilentListener silent;
  run_async([&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto raced = co_await (RabbitMQPool::create({url_for_port(silent.port()), 1}) ||
                           idle_for(std::chrono::milliseconds(200)));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  });
}

}  // namespace
