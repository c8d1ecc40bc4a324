#include "zorvane_common/amqp/channel.h"

#include "channel_handle.h"
#include "connection_core.h"
#include "field_table.h"
#include "session.h"
#include "zorvane_common/amqp/consumer.h"

namespace zorvane_common::amqp {

namespace asio = boost::asio;
using detail::as_bytes;
using detail::ChannelShared;
using detail::check_short_string;
using detail::EncodedTable;
using detail::Session;

ChannelState Channel::state() const noexcept {
  return handle_->channel()->state.load();
}

bool Channel::is_open() const noexcept {
  return state() == ChannelState::Open;
}

std::uint16_t Channel::id() const noexcept {
  return handle_->channel()->id;
}

asio::awaitable<Result<void>> Channel::exchange_declare(std::string_view exchange,
                                                        std::string_view type,
                                                        ExchangeDeclareOptions options,
                                                        FieldTable arguments) {
  if (auto e = check_short_string("exchange name", exchange)) co_return *e;
  if (auto e = check_short_string("exchange type", type)) co_return *e;
  auto handle = handle_;
  auto op = [channel = handle->channel(), exchange = std::string(exchange),
             type = std::string(type), options,
             arguments = std::move(arguments)](Session& session) -> Result<void> {
    if (auto e = session.check_usable(*channel)) return *e;
    const EncodedTable table(arguments);
    amqp_exchange_declare(session.raw(), channel->id, as_bytes(exchange), as_bytes(type),
                          options.passive, options.durable, options.auto_delete, options.internal,
                          table.get());
    auto result = session.last_reply(*channel);
    session.release_buffers(channel->id);
    return result;
  };
  co_return co_await handle->core().run<Result<void>>(std::move(op));
}

asio::awaitable<Result<void>> Channel::exchange_delete(std::string_view exchange) {
  if (auto e = check_short_string("exchange name", exchange)) co_return *e;
  auto handle = handle_;
  auto op = [channel = handle->channel(),
             exchange = std::string(exchange)](Session& session) -> Result<void> {
    if (auto e = session.check_usable(*channel)) return *e;
    amqp_exchange_delete(session.raw(), channel->id, as_bytes(exchange), 0);
    auto result = session.last_reply(*channel);
    session.release_buffers(channel->id);
    return result;
  };
  co_return co_await handle->core().run<Result<void>>(std::move(op));
}

asio::awaitable<Result<QueueDeclareOk>> Channel::queue_declare(std::string_view queue,
                                                               QueueDeclareOptions options,
                                                               FieldTable arguments) {
  if (auto e = check_short_string("queue name", queue)) co_return *e;
  auto handle = handle_;
  auto op = [channel = handle->channel(), queue = std::string(queue), options,
             arguments = std::move(arguments)](Session& session) -> Result<QueueDeclareOk> {
    if (auto e = session.check_usable(*channel)) return *e;
    const EncodedTable table(arguments);
    const amqp_queue_declare_ok_t* ok =
        amqp_queue_declare(session.raw(), channel->id, as_bytes(queue), options.passive,
                           options.durable, options.exclusive, options.auto_delete, table.get());
    if (auto result = session.last_reply(*channel); !result) return result.error();
    QueueDeclareOk declared;
    declared.queue.assign(static_cast<const char*>(ok->queue.bytes), ok->queue.len);
    declared.message_count = ok->message_count;
    declared.consumer_count = ok->consumer_count;
    session.release_buffers(channel->id);
    return declared;
  };
  co_return co_await handle->core().run<Result<QueueDeclareOk>>(std::move(op));
}

asio::awaitable<Result<void>> Channel::queue_bind(std::string_view queue, std::string_view exchange,
                                                  std::string_view routing_key,
                                                  FieldTable arguments) {
  if (auto e = check_short_string("queue name", queue)) co_return *e;
  if (auto e = check_short_string("exchange name", exchange)) co_return *e;
  if (auto e = check_short_string("routing key", routing_key)) co_return *e;
  auto handle = handle_;
  auto op = [channel = handle->channel(), queue = std::string(queue),
             exchange = std::string(exchange), routing_key = std::string(routing_key),
             arguments = std::move(arguments)](Session& session) -> Result<void> {
    if (auto e = session.check_usable(*channel)) return *e;
    const EncodedTable table(arguments);
    amqp_queue_bind(session.raw(), channel->id, as_bytes(queue), as_bytes(exchange),
                    as_bytes(routing_key), table.get());
    auto result = session.last_reply(*channel);
    session.release_buffers(channel->id);
    return result;
  };
  co_return co_await handle->core().run<Result<void>>(std::move(op));
}

asio::awaitable<Result<std::uint32_t>> Channel::queue_delete(std::string_view queue,
                                                             QueueDeleteOptions options) {
  if (auto e = check_short_string("queue name", queue)) co_return *e;
  auto handle = handle_;
  auto op = [channel = handle->channel(), queue = std::string(queue),
             options](Session& session) -> Result<std::uint32_t> {
    if (auto e = session.check_usable(*channel)) return *e;
    const amqp_queue_delete_ok_t* ok = amqp_queue_delete(
        session.raw(), channel->id, as_bytes(queue), options.if_unused, options.if_empty);
    if (auto result = session.last_reply(*channel); !result) return result.error();
    const std::uint32_t deleted = ok->message_count;
    session.release_buffers(channel->id);
    return deleted;
  };
  co_return co_await handle->core().run<Result<std::uint32_t>>(std::move(op));
}

asio::awaitable<Result<void>> Channel::basic_qos(std::uint16_t prefetch_count, bool global) {
  auto handle = handle_;
  auto op = [channel = handle->channel(), prefetch_count,
             global](Session& session) -> Result<void> {
    if (auto e = session.check_usable(*channel)) return *e;
    amqp_basic_qos(session.raw(), channel->id, 0, prefetch_count, global);
    auto result = session.last_reply(*channel);
    session.release_buffers(channel->id);
    if (result) channel->prefetch.store(prefetch_count, std::memory_order_relaxed);
    return result;
  };
  co_return co_await handle->core().run<Result<void>>(std::move(op));
}

asio::awaitable<Result<Consumer>> Channel::basic_consume(std::string_view queue,
                                                         std::string_view consumer_tag,
                                                         BasicConsumeOptions options,
                                                         FieldTable arguments) {
  if (auto e = check_short_string("queue name", queue)) co_return *e;
  if (auto e = check_short_string("consumer tag", consumer_tag)) co_return *e;
  using Started = std::pair<std::string, std::shared_ptr<detail::DeliveryStream>>;
  auto handle = handle_;
  auto op = [channel = handle->channel(), queue = std::string(queue),
             consumer_tag = std::string(consumer_tag), options,
             arguments = std::move(arguments)](Session& session) -> Result<Started> {
    if (auto e = session.check_usable(*channel)) return *e;
    const EncodedTable table(arguments);
    const amqp_basic_consume_ok_t* ok =
        amqp_basic_consume(session.raw(), channel->id, as_bytes(queue), as_bytes(consumer_tag),
                           options.no_local, options.no_ack, options.exclusive, table.get());
    if (auto result = session.last_reply(*channel); !result) return result.error();
    std::string tag(static_cast<const char*>(ok->consumer_tag.bytes), ok->consumer_tag.len);
    session.release_buffers(channel->id);
    // Registered before the thread reads on, so no delivery is missed. The
    // connection outlives every Consumer of the stream (see Consumer::next).
    auto stream = std::make_shared<detail::DeliveryStream>(
        !options.no_ack, options.max_body_bytes, [core = &session.core()] { core->wake_reader(); });
    channel->consumers[tag] = stream;
    return Started{std::move(tag), std::move(stream)};
  };
  auto started = co_await handle->core().run<Result<Started>>(std::move(op));
  if (!started) co_return started.error();
  co_return Consumer(Channel(handle), std::move(started->first), std::move(started->second));
}

asio::awaitable<Result<void>> Channel::basic_ack(std::uint64_t delivery_tag, bool multiple) {
  auto handle = handle_;
  auto op = [channel = handle->channel(), delivery_tag, multiple](Session& session) {
    return session.ack(*channel, delivery_tag, multiple);
  };
  co_return co_await handle->core().run<Result<void>>(std::move(op));
}

asio::awaitable<Result<void>> Channel::basic_nack(std::uint64_t delivery_tag, bool multiple,
                                                  bool requeue) {
  auto handle = handle_;
  auto op = [channel = handle->channel(), delivery_tag, multiple, requeue](Session& session) {
    return session.nack(*channel, delivery_tag, multiple, requeue);
  };
  co_return co_await handle->core().run<Result<void>>(std::move(op));
}

void Channel::basic_ack_detached(std::uint64_t delivery_tag, bool multiple,
                                 std::function<void(const ClientError&)> on_error) {
  const auto& channel = handle_->channel();
  auto send = [channel, delivery_tag, multiple, on_error = std::move(on_error)](Session& session) {
    // An earlier deferred ack that covers more was sent meanwhile.
    if (multiple && delivery_tag <= channel->settled_tag.load(std::memory_order_relaxed)) return;
    const Result<void> sent = session.ack(*channel, delivery_tag, multiple);
    if (!sent && on_error) on_error(sent.error());
  };
  // While the broker has room to deliver more, the ack waits for the I/O
  // thread's next wake-up (the next delivery, at the latest
  // DEFERRED_WORK_DELAY_MS): at a steady pace that saves a wake-up per message.
  if (multiple && channel->ack_can_wait()) {
    handle_->core().run_deferred(std::move(send));
  } else {
    handle_->core().run_detached(std::move(send));
  }
}

void Channel::basic_nack_detached(std::uint64_t delivery_tag, bool multiple, bool requeue,
                                  std::function<void(const ClientError&)> on_error) {
  handle_->core().run_detached([channel = handle_->channel(), delivery_tag, multiple, requeue,
                                on_error = std::move(on_error)](Session& session) {
    const Result<void> sent = session.nack(*channel, delivery_tag, multiple, requeue);
    if (!sent && on_error) on_error(sent.error());
  });
}

asio::awaitable<Result<void>> Channel::basic_publish(std::string_view exchange,
                                                     std::string_view routing_key,
                                                     std::string_view body) {
  if (auto e = check_short_string("exchange name", exchange)) co_return *e;
  if (auto e = check_short_string("routing key", routing_key)) co_return *e;
  auto handle = handle_;
  auto op = [channel = handle->channel(), exchange = std::string(exchange),
             routing_key = std::string(routing_key),
             body = std::string(body)](Session& session) -> Result<void> {
    if (auto e = session.check_usable(*channel)) return *e;
    return session.send_result(amqp_basic_publish(session.raw(), channel->id, as_bytes(exchange),
                                                  as_bytes(routing_key), 0, 0, nullptr,
                                                  as_bytes(body)));
  };
  co_return co_await handle->core().run<Result<void>>(std::move(op));
}

asio::awaitable<Result<void>> Channel::close() {
  auto handle = handle_;
  auto op = [channel = handle->channel()](Session& session) {
    return session.close_channel(*channel);
  };
  co_return co_await handle->core().run<Result<void>>(std::move(op));
}

}  // namespace zorvane_common::amqp
