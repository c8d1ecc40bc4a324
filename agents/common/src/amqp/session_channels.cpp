// Channels on the I/O thread: opening and closing them, the outcome of their
// methods, and their acknowledgements.
#include <fmt/format.h>

#include "connection_core.h"
#include "reply_text.h"
#include "session.h"

namespace zorvane_common::amqp::detail {

Result<std::shared_ptr<ChannelShared>> Session::open_channel() {
  if (conn_ == nullptr) return not_open_error();
  // In AMQP a channel maximum of 0 means that no limit was set. 65535 is the largest number a
  // 16-bit id can hold, so the cast below cannot truncate.
  int limit = amqp_get_channel_max(conn_);
  if (limit <= 0 || limit > 65535) limit = 65535;
  // The lowest free number: the client library keeps memory for every number
  // it has seen, so reusing numbers keeps a long-running connection small.
  // A number is free once its close is confirmed (channels_ holds it until
  // then).
  int candidate = 1;
  // The map is ordered by number, so the first key that differs from candidate marks a gap: with
  // 1, 2 and 4 in use, the loop stops at 4 and candidate is 3. Without a gap, candidate ends one
  // past the highest number.
  for (const auto& [used, channel] : channels_) {
    if (used != candidate) break;
    ++candidate;
  }
  if (candidate > limit)
    return ClientError{fmt::format("no free channel number (limit: {})", limit)};
  const auto id = static_cast<std::uint16_t>(candidate);

  auto channel = std::make_shared<ChannelShared>(id);
  amqp_channel_open(conn_, id);
  // The outcome of the open is read from the connection by last_reply. The channel enters
  // channels_ only on success, so a refused open leaves its number free.
  if (auto result = last_reply(*channel); !result) return result.error();
  channels_.emplace(id, channel);
  release_buffers(id);
  return channel;
}

Result<void> Session::close_channel(ChannelShared& channel) {
  // Once stopping, the connection's close closes the channel with it.
  if (conn_ == nullptr || channel.state.load() != ChannelState::Open || stopping()) {
    // Passing no error leaves a close_reason recorded by an earlier failure in place, so
    // check_usable goes on reporting it.
    mark_channel_closed(channel, std::nullopt);
    return {};
  }
  // Stored before the call that waits for the broker, so that check_usable no longer accepts the
  // channel.
  channel.state.store(ChannelState::Closing);
  const amqp_rpc_reply_t reply = amqp_channel_close(conn_, channel.id, AMQP_REPLY_SUCCESS);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_result(channel, reply);
  mark_channel_closed(channel, std::nullopt);
  release_buffers(channel.id);
  return {};
}

std::optional<ClientError> Session::check_usable(const ChannelShared& channel) const {
  // The connection comes first: once it is lost, the caller gets the connection's state and reason
  // instead of the channel's.
  if (conn_ == nullptr) return not_open_error();
  const ChannelState state = channel.state.load();
  if (state == ChannelState::Open) return std::nullopt;
  if (channel.close_reason.empty()) {
    return ClientError{
        fmt::format("channel {} is not open (state: {})", channel.id, to_string(state))};
  }
  return ClientError{fmt::format("channel {} is not open (state: {}, reason: {})", channel.id,
                                 to_string(state), channel.close_reason),
                     channel.close_code};
}

Result<void> Session::last_reply(ChannelShared& channel) {
  return reply_result(channel, amqp_get_rpc_reply(conn_));
}

// Sorts failures by how much they cost: a channel close from the broker ends this channel only,
// while the other failures end the whole connection. The returned error carries the broker's reply
// code only when the broker closed something.
Result<void> Session::reply_result(ChannelShared& channel, const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        // The error takes its own copy of the reply text, because close points into library memory
        // that release_buffers or fail may free.
        ClientError error{
            server_close_text("channel", close->reply_code, to_text(close->reply_text)),
            close->reply_code};
        // The broker waits for our close-ok before it takes the number back.
        amqp_channel_close_ok_t close_ok{};
        const int status =
            amqp_send_method(conn_, channel.id, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
        // Done before a possible fail(): the channel has then left channels_, so fail() does not
        // overwrite the broker's close reason with the error of sending close-ok.
        mark_channel_closed(channel, error);
        if (status != AMQP_STATUS_OK) {
          fail(ConnectionState::Error, library_error_text(status));
        } else {
          release_buffers(channel.id);
        }
        return error;
      }
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        ClientError error{
            server_close_text("connection", close->reply_code, to_text(close->reply_text)),
            close->reply_code};
        on_server_connection_close(*close);
        return error;
      }
      {
        // A method id holds the class in its upper 16 bits and the method in the lower ones, which
        // hexadecimal keeps apart: class 60, method 60 prints as 0x3c003c.
        std::string text = fmt::format("unexpected method {:#x} from server", reply.reply.id);
        fail(ConnectionState::Error, text);
        return ClientError{std::move(text)};
      }
    // rpc_timeout_ is the deadline set last, so the text gives the close timeout when run() has
    // shortened it for a stopping connection.
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      // The library gives up on a call at the deadline and closes the
      // socket: the connection is lost as for any socket error.
      std::string text =
          reply.library_error == AMQP_STATUS_TIMEOUT
              ? fmt::format("no answer from the broker within {} ms", rpc_timeout_.count())
              : library_error_text(reply.library_error);
      fail(ConnectionState::Error, text);
      return ClientError{std::move(text)};
    }
    case AMQP_RESPONSE_NONE:
    default: {
      std::string text = "no reply from the client library";
      fail(ConnectionState::Error, text);
      return ClientError{std::move(text)};
    }
  }
}

Result<void> Session::ack(ChannelShared& channel, std::uint64_t delivery_tag, bool multiple) {
  if (auto e = check_usable(channel)) return *e;
  auto sent = send_result(amqp_basic_ack(conn_, channel.id, delivery_tag, multiple));
  // Recorded only after a successful send. A failed one has already ended the connection through
  // send_result.
  if (sent) channel.settled(delivery_tag, multiple);
  return sent;
}

Result<void> Session::nack(ChannelShared& channel, std::uint64_t delivery_tag, bool multiple,
                           bool requeue) {
  if (auto e = check_usable(channel)) return *e;
  auto sent = send_result(amqp_basic_nack(conn_, channel.id, delivery_tag, multiple, requeue));
  // requeue is not passed on: it decides what the broker does with the delivery, which counts as
  // settled here either way.
  if (sent) channel.settled(delivery_tag, multiple);
  return sent;
}

void Session::release_buffers(std::uint16_t channel) noexcept {
  // After destroy_connection there is nothing left to release, as the buffers went with the
  // connection.
  if (conn_ != nullptr) amqp_maybe_release_buffers_on_channel(conn_, channel);
}

void Session::mark_channel_closed(ChannelShared& channel, std::optional<ClientError> error) {
  // The state changes before any stream is finished, so a consumer woken by finish() already finds
  // the channel closed. A partly received delivery is dropped with it.
  channel.state.store(ChannelState::Closed);
  channel.incoming.reset();
  if (error) {
    channel.close_reason = error->text;
    channel.close_code = error->reply_code;
  }
  for (auto& [tag, stream] : channel.consumers) {
    if (error) {
      stream->finish(ConsumerEnd::Failed, *error);
    } else {
      stream->finish(ConsumerEnd::Closed);
    }
  }
  channel.consumers.clear();
  const auto it = channels_.find(channel.id);
  // The number alone is not enough to erase the entry. If the broker closed channel 3 and
  // open_channel reused the number, closing the old ChannelShared must not remove the new one. A
  // channel whose open failed has no entry at all.
  if (it != channels_.end() && it->second.get() == &channel) channels_.erase(it);
}

}  // namespace zorvane_common::amqp::detail
