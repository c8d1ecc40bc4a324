// What the broker sends, on the I/O thread: reading the socket without
// blocking, heartbeats, and the dispatch of frames (deliveries and their
// content, closes and cancels by the broker).
#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "field_table.h"
#include "read_gate.h"
#include "reply_text.h"
#include "session.h"

namespace zorvane_common::amqp::detail {
namespace {

// The client library reads with a deadline just after "now", so that a read
// never blocks yet still notices a missed heartbeat.
constexpr timeval NO_WAIT{0, 1};
// The most memory reserved for a body before its frames come.
constexpr std::uint64_t MAX_BODY_RESERVE = std::uint64_t{1} << 20;

}  // namespace

int Session::socket_fd() const noexcept {
  return conn_ == nullptr ? -1 : amqp_get_sockfd(conn_);
}

int Session::poll_timeout_ms() const noexcept {
  if (conn_ == nullptr) return -1;
  // Wake four times per interval: the library sends a heartbeat once nothing
  // was sent for an interval, and gives up after two silent ones.
  int timeout = heartbeat_ > 0 ? std::max(heartbeat_ * 1000 / 4, 1) : -1;
  for (const auto& [id, channel] : channels_) {
    if (channel->awaits_acks()) {
      timeout = timeout < 0 ? DEFERRED_WORK_DELAY_MS : std::min(timeout, DEFERRED_WORK_DELAY_MS);
      break;
    }
  }
  return timeout;
}

int Session::complete_gathered_waits() {
  std::optional<DeliveryStream::Clock::time_point> next_due;
  const auto now = DeliveryStream::Clock::now();
  for (const auto& [id, channel] : channels_) {
    for (const auto& [tag, stream] : channel->consumers) {
      const auto due = stream->complete_gathered(now);
      if (due && (!next_due || *due < *next_due)) next_due = due;
    }
  }
  if (!next_due) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_due - now);
  return static_cast<int>(std::max<std::int64_t>(left.count(), 1));
}

void Session::drain() {
  while (conn_ != nullptr && may_read() &&
         (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_))) {
    read_socket();
  }
}

std::size_t Session::flood_deliveries() const noexcept {
  std::optional<std::size_t> least;
  for (const auto& [id, channel] : channels_) {
    if (channel->consumers.empty()) continue;
    const std::size_t flood = ReadGate::flood_deliveries(channel->prefetch.load());
    if (!least || flood < *least) least = flood;
  }
  return least.value_or(0);
}

bool Session::prefetch_window_full() const noexcept {
  for (const auto& [id, channel] : channels_) {
    const std::uint64_t window = channel->prefetch.load(std::memory_order_relaxed);
    if (channel->consumers.empty() || window == 0) continue;
    const std::uint64_t unsettled = channel->delivered_tag.load(std::memory_order_relaxed) -
                                    channel->settled_tag.load(std::memory_order_relaxed);
    if (unsettled >= window) return true;
  }
  return false;
}

bool Session::may_read() const {
  for (const auto& [id, channel] : channels_) {
    for (const auto& [tag, stream] : channel->consumers) {
      if (stream->full()) return false;
    }
  }
  return true;
}

void Session::send_heartbeat() {
  if (conn_ == nullptr || heartbeat_ == 0) return;
  // The sleep may be much shorter than the interval (acks due): a quarter
  // of the interval between two is plenty.
  const auto now = std::chrono::steady_clock::now();
  if (now - last_heartbeat_sent_ < std::chrono::milliseconds(heartbeat_ * 250)) return;
  last_heartbeat_sent_ = now;
  amqp_frame_t heartbeat{};
  heartbeat.frame_type = AMQP_FRAME_HEARTBEAT;
  heartbeat.channel = 0;
  send_result(amqp_send_frame(conn_, &heartbeat));
}

void Session::read_socket() {
  if (conn_ == nullptr || !may_read()) return;
  amqp_frame_t frame{};
  timeval no_wait = NO_WAIT;
  const int status = amqp_simple_wait_frame_noblock(conn_, &frame, &no_wait);
  if (status == AMQP_STATUS_TIMEOUT) return;
  if (status != AMQP_STATUS_OK) {
    fail(ConnectionState::Error, library_error_text(status));
    return;
  }
  dispatch(frame);
}

void Session::dispatch(const amqp_frame_t& frame) {
  const std::uint16_t channel = frame.channel;
  if (frame.frame_type == AMQP_FRAME_HEADER || frame.frame_type == AMQP_FRAME_BODY) {
    on_content(frame);
  } else if (frame.frame_type == AMQP_FRAME_METHOD) {
    const void* decoded = frame.payload.method.decoded;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD:
        on_delivery(channel, *static_cast<const amqp_basic_deliver_t*>(decoded));
        break;
      case AMQP_CHANNEL_CLOSE_METHOD:
        on_server_channel_close(channel, *static_cast<const amqp_channel_close_t*>(decoded));
        break;
      case AMQP_CONNECTION_CLOSE_METHOD:
        on_server_connection_close(*static_cast<const amqp_connection_close_t*>(decoded));
        break;
      case AMQP_BASIC_CANCEL_METHOD:
        on_server_cancel(channel, *static_cast<const amqp_basic_cancel_t*>(decoded));
        break;
      case AMQP_CHANNEL_FLOW_METHOD: {
        amqp_channel_flow_ok_t flow_ok{};
        flow_ok.active = static_cast<const amqp_channel_flow_t*>(decoded)->active;
        send_result(amqp_send_method(conn_, channel, AMQP_CHANNEL_FLOW_OK_METHOD, &flow_ok));
        break;
      }
      default:
        // Answers that arrive late (a close-ok after our close) and
        // notifications this program does not use.
        break;
    }
  }
  // Content frames outside a delivery belong to a channel already closed.
  release_buffers(channel);
}

void Session::on_delivery(std::uint16_t channel_id, const amqp_basic_deliver_t& deliver) {
  ChannelShared* channel = find_channel(channel_id);
  // Closed meanwhile: the broker requeues it, and its content is dropped as
  // it comes.
  if (channel == nullptr) return;
  IncomingDelivery incoming;
  // Looked up now, while the tag is at hand: keeping the tag for later
  // would cost a copy of it per delivery.
  const std::string_view tag(static_cast<const char*>(deliver.consumer_tag.bytes),
                             deliver.consumer_tag.len);
  if (const auto it = channel->consumers.find(tag); it != channel->consumers.end()) {
    incoming.consumer = it->second;
    incoming.delivery = incoming.consumer->spares().fresh();
  }
  incoming.delivery.delivery_tag = deliver.delivery_tag;
  incoming.delivery.redelivered = deliver.redelivered != 0;
  assign_text(incoming.delivery.exchange, deliver.exchange);
  assign_text(incoming.delivery.routing_key, deliver.routing_key);
  channel->incoming = std::move(incoming);
}

// The content is taken frame by frame as it comes, not assembled by the
// client library (which would hold the whole body, then a copy of it): a
// body over the consumer's limit costs one frame of memory at a time, and
// the socket is read between frames like at any other time.
void Session::on_content(const amqp_frame_t& frame) {
  ChannelShared* channel = find_channel(frame.channel);
  // Content of a delivery on a channel closed meanwhile.
  if (channel == nullptr || !channel->incoming) return;
  IncomingDelivery& incoming = *channel->incoming;
  if (frame.frame_type == AMQP_FRAME_HEADER) {
    if (incoming.body_size) return;  // a second header: not from a broker that keeps to AMQP
    const std::uint64_t size = frame.payload.properties.body_size;
    incoming.body_size = size;
    incoming.delivery.body_size = size;
    if (const auto* properties =
            static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
        properties != nullptr && (properties->_flags & AMQP_BASIC_HEADERS_FLAG) != 0) {
      read_delivery_headers(properties->headers, incoming.delivery);
    }
    if (!channel->consumes(incoming.consumer)) {
      incoming.dropping = true;  // rejected back to the queue when complete
    } else if (const std::uint64_t limit = incoming.consumer->max_body_bytes();
               limit != 0 && size > limit) {
      incoming.dropping = true;
      incoming.delivery.body_refused = true;
    } else {
      // The announced size is the sender's word: room for a large body
      // grows as its frames come.
      incoming.delivery.body.reserve(std::min<std::uint64_t>(size, MAX_BODY_RESERVE));
    }
  } else {
    if (!incoming.body_size) return;  // a body before its header
    const amqp_bytes_t piece = frame.payload.body_fragment;
    if (!incoming.dropping && piece.len != 0) {
      incoming.delivery.body.append(static_cast<const char*>(piece.bytes), piece.len);
    }
    incoming.received += piece.len;
  }
  if (*incoming.body_size <= incoming.received) complete_delivery(*channel);
}

void Session::complete_delivery(ChannelShared& channel) {
  IncomingDelivery incoming = std::move(*channel.incoming);
  channel.incoming.reset();
  const std::uint64_t delivery_tag = incoming.delivery.delivery_tag;
  channel.delivered_tag.store(delivery_tag, std::memory_order_relaxed);
  if (!channel.consumes(incoming.consumer)) {
    // The consumer was cancelled by us; hand the message back to the queue.
    if (send_result(amqp_basic_reject(conn_, channel.id, delivery_tag, 1))) {
      channel.settled(delivery_tag, false);
    }
    return;
  }
  incoming.consumer->push(std::move(incoming.delivery));
  ++deliveries_completed_;
}

void Session::on_server_channel_close(std::uint16_t channel_id, const amqp_channel_close_t& close) {
  ClientError error{server_close_text("channel", close.reply_code, to_text(close.reply_text)),
                    close.reply_code};
  amqp_channel_close_ok_t close_ok{};
  const int status = amqp_send_method(conn_, channel_id, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
  if (ChannelShared* channel = find_channel(channel_id)) mark_channel_closed(*channel, error);
  send_result(status);
}

void Session::on_server_connection_close(const amqp_connection_close_t& close) {
  std::string text = server_close_text("connection", close.reply_code, to_text(close.reply_text));
  amqp_connection_close_ok_t close_ok{};
  amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
  fail(ConnectionState::Closed, std::move(text), false, close.reply_code);
}

void Session::on_server_cancel(std::uint16_t channel_id, const amqp_basic_cancel_t& cancel) {
  const std::string tag = to_text(cancel.consumer_tag);
  if (ChannelShared* channel = find_channel(channel_id)) {
    if (auto it = channel->consumers.find(tag); it != channel->consumers.end()) {
      it->second->finish(ConsumerEnd::BrokerCancel);
      channel->consumers.erase(it);
    }
  }
  if (!cancel.nowait) {
    amqp_basic_cancel_ok_t cancel_ok{};
    cancel_ok.consumer_tag = cancel.consumer_tag;
    send_result(amqp_send_method(conn_, channel_id, AMQP_BASIC_CANCEL_OK_METHOD, &cancel_ok));
  }
}

}  // namespace zorvane_common::amqp::detail
