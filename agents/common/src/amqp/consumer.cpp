#include "zorvane_common/amqp/consumer.h"

#include "ack_pacing.h"
#include "channel_handle.h"
#include "connection_core.h"
#include "field_table.h"
#include "session.h"

namespace zorvane_common::amqp {

Consumer::Consumer(Channel channel, std::string tag, std::shared_ptr<detail::DeliveryStream> stream)
    : channel_(std::move(channel)), tag_(std::move(tag)), stream_(std::move(stream)) {}

Consumer::Consumer(Consumer&&) noexcept = default;

Consumer& Consumer::operator=(Consumer&& other) noexcept {
  if (this != &other) {
    cancel_at_broker();
    channel_ = std::move(other.channel_);
    tag_ = std::move(other.tag_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

Consumer::~Consumer() {
  cancel_at_broker();
}

// The stream calls back into the connection (DeliveryStream's on_room) only
// from next() and next_batch(), while this Consumer, and so its connection,
// is alive.
boost::asio::awaitable<Result<std::optional<Delivery>>> Consumer::next() {
  auto stream = stream_;
  co_return co_await stream->next();
}

void Consumer::recycle(std::vector<Delivery>& used) {
  if (stream_) {
    stream_->spares().give_back(used);
  } else {
    used.clear();  // moved from
  }
}

boost::asio::awaitable<Result<bool>> Consumer::next_batch(std::vector<Delivery>& out,
                                                          std::chrono::microseconds gather) {
  auto stream = stream_;
  detail::Gathering gathering;
  if (gather.count() > 0) {
    // Gathers only in a window large enough to spare the credit (AckPacing).
    gathering.enough =
        detail::AckPacing::gather_enough(channel_.handle_->channel()->prefetch.load());
    gathering.window = gather;
  }
  auto first = co_await stream->next(gathering);
  if (!first) co_return first.error();
  if (!first->has_value()) co_return false;
  out.push_back(std::move(**first));
  stream->take_queued(out);
  co_return true;
}

ConsumerEnd Consumer::end_reason() const noexcept {
  return stream_ ? stream_->end_reason() : ConsumerEnd::Running;
}

void Consumer::cancel_at_broker() noexcept {
  if (!stream_) return;  // moved from
  auto stream = std::move(stream_);
  const auto& handle = channel_.handle_;
  if (handle->channel()->state.load() != ChannelState::Open) return;
  handle->core().run_detached(
      [channel = handle->channel(), tag = tag_, stream](detail::Session& session) {
        const auto it = channel->consumers.find(tag);
        if (it == channel->consumers.end()) return;  // already cancelled by the broker
        channel->consumers.erase(it);
        stream->finish(ConsumerEnd::Closed);
        // Once stopping, the connection's close cancels the consumer with it.
        if (session.check_usable(*channel) || session.stopping()) return;
        amqp_basic_cancel(session.raw(), channel->id, detail::as_bytes(tag));
        if (session.last_reply(*channel)) session.release_buffers(channel->id);
      });
}

}  // namespace zorvane_common::amqp
