// The inside of a Connection: its I/O thread, the queue of operations for
// that thread, and the Session through which operations use the client
// library on it.
#pragma once

#include <amqp.h>

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "delivery_stream.h"
#include "operation.h"
#include "zorvane_common/amqp/connection.h"
#include "zorvane_common/amqp/types.h"

namespace zorvane_common::amqp::detail {

// What the I/O thread and the channel's handles share about one channel.
struct ChannelShared {
  explicit ChannelShared(std::uint16_t channel_id) : id(channel_id) {}

  const std::uint16_t id;
  std::atomic<ChannelState> state{ChannelState::open};
  // Used by the I/O thread only.
  std::string close_reason;
  std::map<std::string, std::shared_ptr<DeliveryStream>> consumers;
};

class ConnectionCore;

// The client library's connection, used by operations on the I/O thread only.
// Once the connection has failed (socket error, heartbeat timeout, closed by
// the broker) its state is destroyed and every later use fails with the text
// naming the connection's state.
class Session {
 public:
  explicit Session(ConnectionCore& core) : core_(core) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  Result<void> connect(const std::string& uri, const ConnectionOptions& options);
  // Sends connection.close and waits (bounded) for the answer.
  void close();

  bool alive() const noexcept { return conn_ != nullptr; }
  amqp_connection_state_t raw() const noexcept { return conn_; }
  // "connection is not open (state: ...)", with the reason when there is one.
  ClientError not_open_error() const;

  Result<std::shared_ptr<ChannelShared>> open_channel();
  // Closes the channel at the broker (if it is still open there).
  Result<void> close_channel(ChannelShared& channel);
  // An error when the channel cannot be used (connection or channel closed).
  std::optional<ClientError> check_usable(const ChannelShared& channel) const;
  // The outcome of the last synchronous method on `channel`: success, or the
  // error text after handling a channel or connection close.
  Result<void> last_reply(ChannelShared& channel);
  Result<void> reply_result(ChannelShared& channel, const amqp_rpc_reply_t& reply);
  // The outcome of a method that has no answer (basic.ack, basic.publish).
  Result<void> send_result(int status);
  // Frees the library's buffers of `channel` once nothing refers to them.
  void release_buffers(std::uint16_t channel) noexcept;

  // Reads what the broker sent, without blocking: frames already buffered,
  // then at most one read from the socket. Services heartbeats.
  void drain();
  void read_socket();
  int socket_fd() const noexcept;
  // How long the I/O thread may sleep before heartbeats need servicing; -1
  // for ever.
  int poll_timeout_ms() const noexcept;

 private:
  void dispatch(const amqp_frame_t& frame);
  void on_delivery(std::uint16_t channel_id, const amqp_basic_deliver_t& deliver);
  void on_server_channel_close(std::uint16_t channel_id, const amqp_channel_close_t& close);
  void on_server_connection_close(const amqp_connection_close_t& close);
  void on_server_cancel(std::uint16_t channel_id, const amqp_basic_cancel_t& cancel);
  // Marks the channel closed and ends or fails its consumers.
  void mark_channel_closed(ChannelShared& channel, std::optional<std::string> error);
  // Discards the library's state and closes every channel; consumers fail
  // with `reason`, or end cleanly when the client closed the connection.
  void fail(ConnectionState state, std::string reason, bool clean_end = false);
  ChannelShared* find_channel(std::uint16_t id) noexcept;

  ConnectionCore& core_;
  amqp_connection_state_t conn_ = nullptr;
  std::string reason_;
  std::map<std::uint16_t, std::shared_ptr<ChannelShared>> channels_;
  std::uint16_t last_channel_id_ = 0;
  int heartbeat_ = 0;
};

class ConnectionCore {
 public:
  explicit ConnectionCore(ConnectionOptions options);
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;
  // Closes the connection at the broker and ends the I/O thread.
  ~ConnectionCore();

  ConnectionState state() const noexcept { return state_.load(); }
  int heartbeat_seconds() const noexcept { return heartbeat_.load(); }
  const ConnectionOptions& options() const noexcept { return options_; }

  // Runs `fn(Session&) -> R` on the I/O thread and resumes the caller with
  // its result. Callers pass a named closure: GCC 12 destroys a closure
  // temporary inside a co_await expression twice.
  template <class R, class Fn>
  boost::asio::awaitable<R> run(Fn fn) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto submit = [this, fn = std::move(fn), executor](auto handler) mutable {
      enqueue(std::make_unique<AwaitedOperation<R, Fn>>(
          std::move(fn), executor,
          boost::asio::any_completion_handler<void(R)>(std::move(handler))));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        std::move(submit), boost::asio::use_awaitable);
  }

  // Runs `fn(Session&)` on the I/O thread; nobody waits for it.
  template <class Fn>
  void run_detached(Fn fn) {
    enqueue(std::make_unique<DetachedOperation<Fn>>(std::move(fn)));
  }

 private:
  friend class Session;
  void enqueue(std::unique_ptr<Operation> operation);
  void thread_main();
  void wake() noexcept;

  const ConnectionOptions options_;
  std::atomic<ConnectionState> state_{ConnectionState::connecting};
  std::atomic<int> heartbeat_{0};
  int wake_fd_ = -1;

  std::mutex mutex_;
  std::deque<std::unique_ptr<Operation>> queue_;
  bool stopping_ = false;
  // True while the I/O thread sleeps, or is about to, in poll(); whoever
  // clears it writes the eventfd.
  std::atomic<bool> sleeping_{false};

  std::thread thread_;
};

// The shared inside of a Channel handle. Releasing the last one closes the
// channel at the broker.
class ChannelHandle {
 public:
  ChannelHandle(std::shared_ptr<ConnectionCore> core, std::shared_ptr<ChannelShared> channel)
      : core_(std::move(core)), channel_(std::move(channel)) {}
  ChannelHandle(const ChannelHandle&) = delete;
  ChannelHandle& operator=(const ChannelHandle&) = delete;
  ~ChannelHandle();

  ConnectionCore& core() const noexcept { return *core_; }
  const std::shared_ptr<ConnectionCore>& core_ptr() const noexcept { return core_; }
  const std::shared_ptr<ChannelShared>& channel() const noexcept { return channel_; }

 private:
  std::shared_ptr<ConnectionCore> core_;
  std::shared_ptr<ChannelShared> channel_;
};

}  // namespace zorvane_common::amqp::detail
