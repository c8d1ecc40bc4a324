// The Session's own state: running an operation, the error of a connection
// that is not open, and how a failure ends the connection and its channels.
#include "session.h"

#include <fmt/format.h>

#include "connection_core.h"
#include "operation.h"
#include "reply_text.h"

namespace zorvane_common::amqp::detail {

Session::~Session() {
  destroy_connection();
}

void Session::destroy_connection() noexcept {
  if (conn_ == nullptr) return;
  core_.withdraw_socket();
  amqp_destroy_connection(conn_);
  conn_ = nullptr;
}

bool Session::stopping() const {
  return core_.stop_requested();
}

void Session::run(Operation& operation) {
  core_.set_busy(true);
  // Work still queued when the last handle went: the broker gets a short
  // while to answer, as when closing.
  if (conn_ != nullptr && stopping() && rpc_timeout_ != core_.options().close_timeout) {
    set_rpc_timeout(core_.options().close_timeout);
  }
  operation.run(*this);
  core_.set_busy(false);
}

ClientError Session::not_open_error() const {
  const char* state = to_string(core_.state());
  if (reason_.empty()) return ClientError{fmt::format("connection is not open (state: {})", state)};
  return ClientError{fmt::format("connection is not open (state: {}, reason: {})", state, reason_),
                     reason_code_};
}

ChannelShared* Session::find_channel(std::uint16_t id) noexcept {
  const auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.get();
}

Result<void> Session::send_result(int status) {
  if (status == AMQP_STATUS_OK) return {};
  std::string text = library_error_text(status);
  fail(ConnectionState::Error, text);
  return ClientError{std::move(text)};
}

void Session::fail(ConnectionState state, std::string reason, bool clean_end,
                   std::uint16_t reply_code) {
  // After any failure the library's state is discarded, never used again.
  destroy_connection();
  reason_ = std::move(reason);
  reason_code_ = reply_code;
  // States first: a consumer woken below may look at them at once.
  core_.state_.store(state);
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, channel] : channels) {
    channel->state.store(ChannelState::Closed);
    channel->incoming.reset();
    channel->close_reason = reason_;
    channel->close_code = reason_code_;
  }
  for (auto& [id, channel] : channels) {
    for (auto& [tag, stream] : channel->consumers) {
      if (clean_end) {
        stream->finish(ConsumerEnd::Closed);
      } else {
        stream->finish(ConsumerEnd::Failed, ClientError{reason_, reason_code_});
      }
    }
    channel->consumers.clear();
  }
}

}  // namespace zorvane_common::amqp::detail
