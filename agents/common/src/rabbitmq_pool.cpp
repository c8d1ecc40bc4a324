// RabbitMQPool: construction, channel hand-out and repair.
#include <spdlog/spdlog.h>

#include "zorvane_common/rabbitmq.h"
#include "zorvane_common/url_masking.h"

namespace zorvane_common::rabbitmq {

namespace asio = boost::asio;
using error::RabbitMQError;

RabbitMQPool::RabbitMQPool(RabbitMQPoolSettings settings, amqp::Connection connection,
                           std::vector<std::unique_ptr<Slot>> slots)
    : settings_(std::move(settings)),
      slots_(std::move(slots)),
      connection_(std::move(connection)) {}

RabbitMQPool::~RabbitMQPool() = default;

asio::awaitable<Result<std::shared_ptr<RabbitMQPool>>> RabbitMQPool::create(
    RabbitMQPoolSettings settings) {
  if (settings.pool_size == 0) {
    co_return RabbitMQError{"Invalid pool size 0: the pool needs at least one channel slot"};
  }
  spdlog::info("Connecting to RabbitMQ: {}", mask_url_password(settings.url));
  auto connection = co_await amqp::Connection::open(settings.url);
  if (!connection)
    co_return RabbitMQError{fmt::format("Failed to connect: {}", connection.error().text),
                            connection.error().reply_code};
  spdlog::info("Connected to RabbitMQ");

  // On a failure below, the channels opened so far and the connection are
  // released (and so closed) with these locals.
  std::vector<std::unique_ptr<Slot>> slots;
  for (std::uint64_t i = 0; i < settings.pool_size; ++i) {
    auto channel = co_await connection->create_channel();
    if (!channel) {
      co_return RabbitMQError{
          fmt::format("Failed to create channel {}: {}", i, channel.error().text),
          channel.error().reply_code};
    }
    spdlog::debug("Created channel {}", i);
    slots.push_back(std::make_unique<Slot>(std::move(*channel)));
  }
  co_return std::shared_ptr<RabbitMQPool>(
      new RabbitMQPool(std::move(settings), std::move(*connection), std::move(slots)));
}

std::uint64_t RabbitMQPool::next_channel_index() noexcept {
  // Unsigned arithmetic wraps to 0 after 2^64 - 1.
  return next_slot_.fetch_add(1, std::memory_order_relaxed) % slots_.size();
}

asio::awaitable<Result<void>> RabbitMQPool::reconnect_if_needed() {
  {
    auto read = co_await connection_lock_.read();
    if (connection_.is_open()) co_return Result<void>();
  }
  auto write = co_await connection_lock_.write();
  // Another task may have reconnected while this one waited for the lock.
  if (connection_.is_open()) co_return Result<void>();

  spdlog::warn("RabbitMQ connection is dead, attempting to reconnect...");
  auto connection = co_await amqp::Connection::open(settings_.url);
  if (!connection) {
    co_return RabbitMQError{
        fmt::format("Failed to reconnect to RabbitMQ: {}", connection.error().text),
        connection.error().reply_code};
  }
  // The old connection lives on in the old slot channels until they are
  // replaced one by one.
  connection_ = std::move(*connection);
  spdlog::info("Successfully reconnected to RabbitMQ");
  co_return Result<void>();
}

asio::awaitable<Result<amqp::Channel>> RabbitMQPool::create_channel_internal() {
  if (auto reconnected = co_await reconnect_if_needed(); !reconnected) {
    co_return reconnected.error();
  }
  auto read = co_await connection_lock_.read();
  // The connection may have died again since; the client then names its state.
  auto channel = co_await connection_.create_channel();
  if (!channel)
    co_return RabbitMQError{fmt::format("Failed to create channel: {}", channel.error().text),
                            channel.error().reply_code};
  co_return std::move(*channel);
}

asio::awaitable<Result<amqp::Channel>> RabbitMQPool::get_healthy_channel() {
  const std::uint64_t index = next_channel_index();
  Slot& slot = *slots_[index];
  {
    auto read = co_await slot.lock.read();
    if (slot.channel.is_open()) co_return co_await create_channel_internal();
  }
  auto write = co_await slot.lock.write();
  // Another task may have replaced the channel while this one waited.
  if (slot.channel.is_open()) co_return co_await create_channel_internal();

  auto replacement = co_await create_channel_internal();
  if (!replacement) {
    co_return RabbitMQError{fmt::format("Failed to create replacement channel for slot {}: {}",
                                        index, replacement.error().message()),
                            replacement.error().reply_code()};
  }
  spdlog::warn("Replaced closed channel in pool slot {} with new channel", index);
  slot.channel = std::move(*replacement);
  co_return co_await create_channel_internal();
}

}  // namespace zorvane_common::rabbitmq
