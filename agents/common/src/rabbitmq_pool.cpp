// RabbitMQPool: construction, channel hand-out and repair.
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <optional>

#include "zorvane_common/amqp/broker_uri.h"
#include "zorvane_common/rabbitmq.h"
#include "zorvane_common/url_masking.h"

namespace zorvane_common::rabbitmq {

namespace asio = boost::asio;
using error::RabbitMQError;

namespace {

bool starts_node_url(std::string_view rest) {
  const auto start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  rest.remove_prefix(start);
  auto starts_with = [&](std::string_view scheme) {
    if (rest.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(rest[i])) != scheme[i]) return false;
    }
    return true;
  };
  return starts_with("amqp://") || starts_with("amqps://");
}

std::string_view trim_spaces(std::string_view text) {
  const auto begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// "Connecting to RabbitMQ: {}": one URL as it is given, several one by one.
std::string masked_settings_url(std::string_view url, const std::vector<std::string>& nodes) {
  if (nodes.size() == 1) return mask_url_password(url);
  std::string text;
  for (const auto& node : nodes) {
    if (!text.empty()) text += ", ";
    text += mask_url_password(node);
  }
  return text;
}

}  // namespace

std::vector<std::string> split_node_urls(std::string_view url) {
  std::vector<std::string> nodes;
  std::size_t begin = 0;
  for (std::size_t comma = url.find(','); comma != std::string_view::npos;
       comma = url.find(',', comma + 1)) {
    if (!starts_node_url(url.substr(comma + 1))) continue;
    nodes.emplace_back(trim_spaces(url.substr(begin, comma - begin)));
    begin = comma + 1;
  }
  if (nodes.empty()) return {std::string(url)};
  nodes.emplace_back(trim_spaces(url.substr(begin)));
  return nodes;
}

RabbitMQPool::RabbitMQPool(RabbitMQPoolSettings settings, std::vector<std::string> nodes,
                           std::size_t node, amqp::Connection connection,
                           std::vector<std::unique_ptr<Slot>> slots)
    : settings_(std::move(settings)),
      nodes_(std::move(nodes)),
      slots_(std::move(slots)),
      connection_(std::move(connection)),
      node_(node) {}

asio::awaitable<amqp::Result<amqp::Connection>> RabbitMQPool::connect_to_a_node(
    const std::vector<std::string>& nodes, const amqp::ConnectionOptions& options,
    std::size_t& failed_last) {
  std::optional<amqp::ClientError> failure;
  for (std::size_t tried = 0; tried < nodes.size(); ++tried) {
    const std::size_t node = (failed_last + 1) % nodes.size();
    auto connection = co_await amqp::Connection::open(nodes[node], options);
    if (connection) {
      failed_last = node;
      co_return connection;
    }
    failed_last = node;
    failure = connection.error();
    if (nodes.size() > 1) {
      spdlog::warn("Failed to connect to RabbitMQ node {}: {}", mask_url_password(nodes[node]),
                   failure->text);
    }
    // A caller that stopped waiting wants no further attempt.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) break;
  }
  co_return *failure;
}

RabbitMQPool::~RabbitMQPool() = default;

asio::awaitable<Result<std::shared_ptr<RabbitMQPool>>> RabbitMQPool::create(
    RabbitMQPoolSettings settings) {
  if (settings.pool_size == 0) {
    co_return RabbitMQError{"Invalid pool size 0: the pool needs at least one channel slot"};
  }
  auto nodes = split_node_urls(settings.url);
  spdlog::info("Connecting to RabbitMQ: {}", masked_settings_url(settings.url, nodes));
  // A URI that cannot work is refused at once, whichever node it names:
  // trying the others first would hide it until they fail.
  for (const auto& node : nodes) {
    if (auto parsed = amqp::parse_broker_uri(node); !parsed) {
      co_return RabbitMQError{fmt::format("Failed to connect: {}", parsed.error().text)};
    }
  }
  std::size_t node = nodes.size() - 1;  // the first try goes to the first node
  auto connection = co_await connect_to_a_node(nodes, settings.connection_options, node);
  if (!connection)
    co_return RabbitMQError{fmt::format("Failed to connect: {}", connection.error().text),
                            connection.error().reply_code};
  spdlog::info("Connected to RabbitMQ");
  if (nodes.size() > 1)
    spdlog::info("Connected to RabbitMQ node: {}", mask_url_password(nodes[node]));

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
  co_return std::shared_ptr<RabbitMQPool>(new RabbitMQPool(
      std::move(settings), std::move(nodes), node, std::move(*connection), std::move(slots)));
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
  // The node of the dead connection is the one that failed last.
  auto connection = co_await connect_to_a_node(nodes_, settings_.connection_options, node_);
  if (!connection) {
    co_return RabbitMQError{
        fmt::format("Failed to reconnect to RabbitMQ: {}", connection.error().text),
        connection.error().reply_code};
  }
  // The old connection lives on in the old slot channels until they are
  // replaced one by one.
  connection_ = std::move(*connection);
  spdlog::info("Successfully reconnected to RabbitMQ");
  if (nodes_.size() > 1) {
    spdlog::info("Connected to RabbitMQ node: {}", mask_url_password(nodes_[node_]));
  }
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
