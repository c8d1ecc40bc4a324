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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ack_pacing.h"
#include "delivery_stream.h"
#include "operation.h"
#include "zorvane_common/amqp/broker_uri.h"
#include "zorvane_common/amqp/connection.h"
#include "zorvane_common/amqp/types.h"

struct ssl_st;

namespace zorvane_common::amqp::detail {

// A delivery whose content (header and body frames) is still arriving.
struct IncomingDelivery {
  Delivery delivery;
  std::string consumer_tag;
  // From the content header; unset until it has come.
  std::optional<std::uint64_t> body_size;
  std::uint64_t received = 0;
  // The body is read and dropped, not kept: over its consumer's limit, or
  // for a consumer that is gone.
  bool dropping = false;
};

// What the I/O thread and the channel's handles share about one channel.
struct ChannelShared {
  explicit ChannelShared(std::uint16_t channel_id) : id(channel_id) {}

  const std::uint16_t id;
  std::atomic<ChannelState> state{ChannelState::Open};
  // Used by the I/O thread only.
  std::string close_reason;
  std::uint16_t close_code = 0;  // the broker's reply code of close_reason
  std::map<std::string, std::shared_ptr<DeliveryStream>> consumers;
  // The delivery being received on this channel, between its basic.deliver
  // and its last body frame.
  std::optional<IncomingDelivery> incoming;

  // Acknowledgement bookkeeping, so that an ack can wait for the I/O
  // thread's next wake-up instead of causing one (see ack_can_wait).
  // The prefetch count set through this channel; 0 for none.
  std::atomic<std::uint16_t> prefetch{0};
  // The highest delivery tag handed to a consumer (written by the I/O thread).
  std::atomic<std::uint64_t> delivered_tag{0};
  // The highest tag up to which every delivery is acknowledged or rejected
  // as far as the broker knows (written by the I/O thread when it sends).
  std::atomic<std::uint64_t> settled_tag{0};

  // True while an ack may ride on the I/O thread's next wake-up, which the
  // next delivery brings, instead of causing one: see AckPacing.
  bool ack_can_wait() const noexcept {
    const std::uint64_t unsettled =
        delivered_tag.load(std::memory_order_relaxed) - settled_tag.load(std::memory_order_relaxed);
    return AckPacing::ack_may_wait(unsettled, prefetch.load(std::memory_order_relaxed));
  }
  // Records what a sent basic.ack, basic.nack or basic.reject settled. I/O
  // thread only.
  void settled(std::uint64_t delivery_tag, bool multiple) noexcept {
    const std::uint64_t before = settled_tag.load(std::memory_order_relaxed);
    if (multiple ? delivery_tag > before : delivery_tag == before + 1) {
      settled_tag.store(delivery_tag, std::memory_order_relaxed);
    }
  }
  // True when deliveries were handed out that the broker still counts as
  // unacknowledged against a prefetch count.
  bool awaits_acks() const noexcept {
    return prefetch.load(std::memory_order_relaxed) != 0 &&
           delivered_tag.load(std::memory_order_relaxed) !=
               settled_tag.load(std::memory_order_relaxed);
  }
};

class ConnectionCore;

// The longest a sleeping I/O thread leaves deferred work waiting.
inline constexpr int DEFERRED_WORK_DELAY_MS = 5;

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

  // Opens the connection; each step fails after options.connect_timeout.
  // Later calls that the broker answers wait at most options.call_timeout.
  Result<void> connect(const BrokerUri& uri, const ConnectionOptions& options);
  // Sends connection.close and waits (bounded) for the answer.
  void close();
  // Runs one operation, during which a stop of the connection cuts the socket.
  void run(Operation& operation);
  // True once the connection's last handle has been released.
  bool stopping() const;

  bool alive() const noexcept { return conn_ != nullptr; }
  ConnectionCore& core() const noexcept { return core_; }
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
  // Sends basic.ack or basic.nack on a usable `channel` and records what it
  // settled (ChannelShared::settled).
  Result<void> ack(ChannelShared& channel, std::uint64_t delivery_tag, bool multiple);
  Result<void> nack(ChannelShared& channel, std::uint64_t delivery_tag, bool multiple,
                    bool requeue);
  // Frees the library's buffers of `channel` once nothing refers to them.
  void release_buffers(std::uint16_t channel) noexcept;

  // Reads what the broker sent, without blocking: frames already buffered,
  // then at most one read from the socket. Services heartbeats. Neither
  // reads while may_read() is false.
  void drain();
  void read_socket();
  // False while a consumer holds MAX_QUEUED_DELIVERIES deliveries not yet
  // handed out: the socket is then left unread, so that the broker's TCP
  // flow control holds the rest back.
  bool may_read() const;
  // While the socket is left unread, heartbeats are sent from here: sends
  // one. Called at the sleep's timeout, a fraction of the interval.
  void send_heartbeat();
  int socket_fd() const noexcept;
  // How long the I/O thread may sleep: until heartbeats need servicing, and
  // at most DEFERRED_WORK_DELAY_MS while a channel awaits acks that may come as
  // deferred work; -1 for ever.
  int poll_timeout_ms() const noexcept;
  // Ends the gathering waits of consumers whose window has closed (see
  // DeliveryStream::next). Returns the milliseconds until the next window
  // with deliveries queued closes; -1 for none.
  int complete_gathered_waits();

 private:
  void dispatch(const amqp_frame_t& frame);
  void on_delivery(std::uint16_t channel_id, const amqp_basic_deliver_t& deliver);
  // A content header or body frame: the size of the incoming delivery's
  // body, then pieces of it, kept or dropped. The last piece completes it.
  void on_content(const amqp_frame_t& frame);
  // Hands a delivery whose content is complete to its consumer, or rejects
  // it (requeued) when the consumer is gone.
  void complete_delivery(ChannelShared& channel);
  // The deadline of calls that the broker answers, and what it was set to.
  void set_rpc_timeout(std::chrono::milliseconds timeout);
  void on_server_channel_close(std::uint16_t channel_id, const amqp_channel_close_t& close);
  void on_server_connection_close(const amqp_connection_close_t& close);
  void on_server_cancel(std::uint16_t channel_id, const amqp_basic_cancel_t& cancel);
  // Marks the channel closed and ends its consumers: failed with `error`, or
  // closed by this program without one.
  void mark_channel_closed(ChannelShared& channel, std::optional<ClientError> error);
  // Discards the library's state and closes every channel; consumers fail
  // with `reason` (and the broker's `reply_code`, if it closed the
  // connection), or end cleanly when the client closed the connection.
  void fail(ConnectionState state, std::string reason, bool clean_end = false,
            std::uint16_t reply_code = 0);
  ChannelShared* find_channel(std::uint16_t id) noexcept;
  // Discards the library's state (closing its socket).
  void destroy_connection() noexcept;
  // Connects a TCP socket to host:port within `timeout`; a stop cuts it.
  Result<int> tcp_connect(const char* host, int port, std::chrono::milliseconds timeout);
  // Lets a stop cut the socket of a TLS connection from its handshake on.
  static void on_tls_state(const ssl_st* ssl, int where, int ret);

  ConnectionCore& core_;
  amqp_connection_state_t conn_ = nullptr;
  std::string reason_;
  std::uint16_t reason_code_ = 0;
  std::map<std::uint16_t, std::shared_ptr<ChannelShared>> channels_;
  int heartbeat_ = 0;
  std::chrono::milliseconds rpc_timeout_{0};
  std::chrono::steady_clock::time_point last_heartbeat_sent_{};
};

// What the TLS handshake of an amqps connection sends as SNI and checks the
// certificate against, when not the URI's host. Written and read on the I/O
// thread only.
struct TlsNameChoice {
  std::optional<std::string> server_name;
  bool send_server_name = true;
};

class ConnectionCore {
 public:
  // Starts a connection's I/O thread. The pointer returned is the handle
  // that Connection and Channel hold: releasing its last copy stops the
  // connection (see Connection for how long that takes). Fails when the
  // wake-up descriptor or the thread cannot be created.
  static Result<std::shared_ptr<ConnectionCore>> start(ConnectionOptions options);

  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;
  // Runs where the last reference goes: the releasing thread, or the I/O
  // thread itself when it outlived a stop that could not wait for it.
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

  // Like run(), but the caller may stop waiting through its cancellation
  // slot: it then resumes at once with `abandoned`.
  template <class R, class Fn>
  boost::asio::awaitable<R> run_abandonable(Fn fn, R abandoned) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto submit = [this, fn = std::move(fn), executor,
                   abandoned = std::move(abandoned)](auto handler) mutable {
      enqueue(std::make_unique<AbandonableOperation<R, Fn>>(
          std::move(fn), executor, boost::asio::any_completion_handler<void(R)>(std::move(handler)),
          std::move(abandoned)));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        std::move(submit), boost::asio::use_awaitable);
  }

  // Runs `fn(Session&)` on the I/O thread; nobody waits for it.
  template <class Fn>
  void run_detached(Fn fn) {
    enqueue(std::make_unique<DetachedOperation<Fn>>(std::move(fn)));
  }

  // Like run_detached, but does not wake a sleeping I/O thread: `fn` runs at
  // its next wake-up (a frame from the broker, other work, a heartbeat), in
  // order with everything queued. Only for work on a channel that awaits
  // acks (ChannelShared::awaits_acks): the thread then sleeps at most
  // DEFERRED_WORK_DELAY_MS.
  template <class Fn>
  void run_deferred(Fn fn) {
    enqueue(std::make_unique<DetachedOperation<Fn>>(std::move(fn)), /*wake=*/false);
  }

  // Wakes a sleeping I/O thread so that it reads the socket again: a full
  // delivery stream has room again (Session::may_read).
  void wake_reader() noexcept {
    if (sleeping_.exchange(false)) wake();
  }

 private:
  friend class Session;
  struct Stopper;
  ConnectionCore(ConnectionOptions options, int wake_fd);
  void enqueue(std::unique_ptr<Operation> operation, bool wake = true);
  void thread_main();
  void wake() noexcept;

  // Ends the connection when its last handle is released: cuts the socket if
  // the thread waits on the broker, then joins the thread, or leaves it to
  // end by itself if it is in a step that cannot be cut.
  void stop() noexcept;
  // The socket that stop() may cut (shutdown(2)). publish returns false, and
  // publishes nothing, once a stop was requested.
  bool publish_socket(int fd);
  void withdraw_socket() noexcept;
  void set_busy(bool busy);
  bool stop_requested() const;

  const ConnectionOptions options_;
  TlsNameChoice tls_name_;  // I/O thread only
  std::atomic<ConnectionState> state_{ConnectionState::Connecting};
  std::atomic<int> heartbeat_{0};
  int wake_fd_ = -1;

  std::mutex mutex_;
  std::deque<std::unique_ptr<Operation>> queue_;
  bool stopping_ = false;
  // True while the I/O thread sleeps, or is about to, in poll(); whoever
  // clears it writes the eventfd.
  std::atomic<bool> sleeping_{false};

  // What stop() needs to know about the thread, and the thread about a stop.
  mutable std::mutex control_mutex_;
  std::condition_variable thread_ended_signal_;
  bool stop_requested_ = false;
  bool busy_ = false;   // running an operation (which may wait on the broker)
  int socket_fd_ = -1;  // a duplicate of the published socket's; -1 for none
  bool thread_ended_ = false;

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
