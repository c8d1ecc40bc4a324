// Round trip of a topology operation through the broker bridge, next to the
// same protocol work done by a bare rabbitmq-c connection in the same run.
//
// Needs the local broker (scripts/start-rabbitmq). Run from an optimised tree:
//   build/release/bench/amqp_bench --benchmark_repetitions=5
//
// BareBind           queue.bind on an open channel, bare rabbitmq-c
// BareOpenBindClose  channel.open, queue.bind, channel.close, bare rabbitmq-c:
//                    the protocol work of one ensure_fanout_binding
// BridgeBind         queue.bind on an open bridge channel, awaited from a
//                    coroutine: the bridge's cost per method
// EnsureFanoutBinding  RabbitMQPool::ensure_fanout_binding (slot probe, new
//                    channel, bind, channel closed in the background)
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "zorvane_common/rabbitmq.h"

namespace {

namespace asio = boost::asio;
const char* const BROKER_URL = "amqp://guest:guest@127.0.0.1:5672";

// A bare rabbitmq-c connection with channel 1 open; null when the broker
// cannot be reached.
struct BareConnection {
  amqp_connection_state_t conn = nullptr;

  BareConnection() {
    conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (socket == nullptr || amqp_socket_open(socket, "127.0.0.1", 5672) != AMQP_STATUS_OK ||
        amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest",
                   "guest")
                .reply_type != AMQP_RESPONSE_NORMAL ||
        amqp_channel_open(conn, 1) == nullptr) {
      amqp_destroy_connection(conn);
      conn = nullptr;
    }
  }
  ~BareConnection() {
    if (conn == nullptr) return;
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
  }
  bool ok(const amqp_rpc_reply_t& reply) const { return reply.reply_type == AMQP_RESPONSE_NORMAL; }
};

// The exchange and queue the benchmarks bind, declared once and deleted at
// exit.
struct Topology {
  std::string exchange = fmt::format("zt-bench-exchange-{}", getpid());
  std::string queue = fmt::format("zt-bench-queue-{}", getpid());
  bool ready = false;

  Topology() {
    BareConnection bare;
    if (bare.conn == nullptr) return;
    amqp_exchange_declare(bare.conn, 1, amqp_cstring_bytes(exchange.c_str()),
                          amqp_cstring_bytes("fanout"), 0, 1, 0, 0, amqp_empty_table);
    if (!bare.ok(amqp_get_rpc_reply(bare.conn))) return;
    amqp_queue_declare(bare.conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0,
                       amqp_empty_table);
    ready = bare.ok(amqp_get_rpc_reply(bare.conn));
  }
  ~Topology() {
    BareConnection bare;
    if (bare.conn == nullptr) return;
    amqp_queue_delete(bare.conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
    amqp_exchange_delete(bare.conn, 1, amqp_cstring_bytes(exchange.c_str()), 0);
  }
};

const Topology& topology() {
  static const Topology t;
  return t;
}

void BareBind(benchmark::State& state) {
  const auto& t = topology();
  BareConnection bare;
  if (!t.ready || bare.conn == nullptr) return state.SkipWithError("broker not reachable");
  for (auto _ : state) {
    amqp_queue_bind(bare.conn, 1, amqp_cstring_bytes(t.queue.c_str()),
                    amqp_cstring_bytes(t.exchange.c_str()), amqp_empty_bytes, amqp_empty_table);
    if (!bare.ok(amqp_get_rpc_reply(bare.conn))) return state.SkipWithError("bind failed");
    amqp_maybe_release_buffers(bare.conn);
  }
}
BENCHMARK(BareBind)->UseRealTime();

void BareOpenBindClose(benchmark::State& state) {
  const auto& t = topology();
  BareConnection bare;
  if (!t.ready || bare.conn == nullptr) return state.SkipWithError("broker not reachable");
  amqp_channel_t channel = 2;
  for (auto _ : state) {
    if (amqp_channel_open(bare.conn, channel) == nullptr) return state.SkipWithError("open failed");
    amqp_queue_bind(bare.conn, channel, amqp_cstring_bytes(t.queue.c_str()),
                    amqp_cstring_bytes(t.exchange.c_str()), amqp_empty_bytes, amqp_empty_table);
    if (!bare.ok(amqp_get_rpc_reply(bare.conn))) return state.SkipWithError("bind failed");
    if (!bare.ok(amqp_channel_close(bare.conn, channel, AMQP_REPLY_SUCCESS))) {
      return state.SkipWithError("close failed");
    }
    amqp_maybe_release_buffers(bare.conn);
    channel = channel >= 2000 ? 2 : channel + 1;
  }
}
BENCHMARK(BareOpenBindClose)->UseRealTime();

// Runs `body` as a coroutine on a fresh io_context until it completes.
template <class Body>
void run_coroutine(Body body) {
  asio::io_context io;
  asio::co_spawn(io, std::move(body), asio::detached);
  io.run();
}

void BridgeBind(benchmark::State& state) {
  const auto& t = topology();
  if (!t.ready) return state.SkipWithError("broker not reachable");
  auto body = [&]() -> asio::awaitable<void> {
    auto connection = co_await zorvane_common::amqp::Connection::open(BROKER_URL);
    if (!connection) co_return state.SkipWithError("connect failed");
    auto channel = co_await connection->create_channel();
    if (!channel) co_return state.SkipWithError("channel failed");
    for (auto _ : state) {
      auto bound = co_await channel->queue_bind(t.queue, t.exchange, "");
      if (!bound) co_return state.SkipWithError("bind failed");
    }
  };
  run_coroutine(body);
}
BENCHMARK(BridgeBind)->UseRealTime();

void EnsureFanoutBinding(benchmark::State& state) {
  const auto& t = topology();
  if (!t.ready) return state.SkipWithError("broker not reachable");
  spdlog::set_level(spdlog::level::warn);  // the pool's start-up lines
  auto body = [&]() -> asio::awaitable<void> {
    auto pool = co_await zorvane_common::rabbitmq::RabbitMQPool::create({BROKER_URL});
    if (!pool) co_return state.SkipWithError("pool failed");
    for (auto _ : state) {
      auto ensured = co_await (*pool)->ensure_fanout_binding(t.queue, t.exchange);
      if (!ensured) co_return state.SkipWithError("ensure failed");
    }
  };
  run_coroutine(body);
}
BENCHMARK(EnsureFanoutBinding)->UseRealTime();

}  // namespace
