// Session: the client library's connection as the I/O thread uses it.
//
// A Session lives on its connection's I/O thread (ConnectionCore::thread_main)
// and is used by that thread only: operations queued by the handles receive
// it, and the thread's loop reads the broker's frames through it. Its
// methods are defined by job: session.cpp (its state and how it fails),
// session_connect.cpp (opening and closing the connection),
// session_channels.cpp (channels and the outcome of their methods) and
// session_incoming.cpp (what the broker sends: reading, dispatch,
// deliveries, heartbeats).
#pragma once

#include <amqp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "channel_shared.h"
#include "host_lookup.h"
#include "zorvane_common/amqp/broker_uri.h"
#include "zorvane_common/amqp/connection.h"
#include "zorvane_common/amqp/types.h"

struct ssl_st;

namespace zorvane_common::amqp::detail {

class ConnectionCore;
class Operation;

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
  // False while a consumer holds MAX_QUEUED_DELIVERIES deliveries (or
  // MAX_QUEUED_BYTES of them) not yet handed out: the socket is then left
  // unread, so that the broker's TCP flow control holds the rest back.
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
  // Deliveries handed to consumers since the connection opened.
  std::uint64_t deliveries_completed() const noexcept { return deliveries_completed_; }
  // ReadGate::flood_deliveries of the smallest prefetch count among the
  // channels that consume; 0 when none does.
  std::size_t flood_deliveries() const noexcept;
  // True when a consuming channel with a prefetch count has that many
  // deliveries unsettled: the broker has no credit left to send on it.
  bool prefetch_window_full() const noexcept;

 private:
  void dispatch(const amqp_frame_t& frame);
  void on_delivery(std::uint16_t channel_id, const amqp_basic_deliver_t& deliver);
  // A content header or body frame: the size of the incoming delivery's
  // body, then pieces of it, kept or dropped. The last piece completes it.
  void on_content(const amqp_frame_t& frame);
  // Hands a delivery whose content is complete to its consumer, or rejects
  // it (requeued) when the consumer is gone.
  void complete_delivery(ChannelShared& channel);
  // Gives the connection's sends a deadline (TCP_USER_TIMEOUT), from the
  // call deadline and the negotiated heartbeat.
  void bound_sends(std::chrono::milliseconds call_timeout);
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
  // Looks `host` up until `deadline` (lookup_host); a stop cuts it short.
  Result<HostAddresses> lookup(const std::string& host, int port,
                               std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds timeout);
  // Connects a TCP socket to host:port within `timeout`, the name lookup
  // included; a stop cuts it.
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
  std::uint64_t deliveries_completed_ = 0;
};

}  // namespace zorvane_common::amqp::detail
