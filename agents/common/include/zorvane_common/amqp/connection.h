// Connection: one AMQP 0-9-1 connection to the broker.
//
// Each connection owns an I/O thread that alone touches the client library's
// connection state; the calls here hand their work to that thread and resume
// the calling coroutine on its own executor when the work is done. Between
// calls the thread keeps reading from the broker (deliveries, a channel or
// connection closed by the broker, a consumer cancelled by the broker) and
// keeps heartbeats flowing.
//
// A Connection is a shared handle: copies refer to the same connection, and
// so does every Channel opened on it. The connection is closed at the broker
// (and its thread ended) when the last of these handles is released; that
// release waits for the closing handshake, bounded by `close_timeout`. A
// release while the thread waits on the broker (opening, the name lookup, a
// call the broker does not answer, a send it does not take) cuts the socket
// instead and returns at once, and a closing handshake that takes longer is
// cut too; one while the thread is in the TCP connect of a TLS connection,
// which cannot be cut, returns within about 100 ms and leaves the thread to
// end by itself when that step's deadline passes. A name lookup that the
// system resolver holds is left to a small thread of its own, which ends
// when the resolver gives up.
//
// Thread safety: handles may be copied and used from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zorvane_common/amqp/channel.h"
#include "zorvane_common/amqp/types.h"

namespace zorvane_common::amqp {

namespace detail {
class ConnectionCore;
}

struct ConnectionOptions {
  // The heartbeat interval to ask for (0: none). Unset: 60 s, or the
  // broker's proposal when that is smaller. Tests set a short interval; the
  // program leaves it unset.
  std::optional<std::chrono::seconds> heartbeat;
  // How long each step of opening may take: the TCP connect, the TLS
  // handshake (for amqps, together with its TCP connect), and the AMQP login.
  std::chrono::milliseconds connect_timeout{10000};
  // How long closing may wait for each answer of the broker.
  std::chrono::milliseconds close_timeout{1000};
  // How long any other call that the broker answers (opening or closing a
  // channel, declare, bind, delete, qos, consume, cancel) waits for that
  // answer. One that gets none within it ends the connection: the call fails
  // with "no answer from the broker within N ms", and so does everything
  // else on the connection, as for a lost connection. Sends (acks,
  // heartbeats, publishes) that the broker does not take end the connection
  // after this long too, or after two heartbeat intervals when that is longer.
  std::chrono::milliseconds call_timeout{10000};
};

class Connection {
 public:
  // Connects and logs in to `uri` ("amqp://user:password@host:port/vhost" or
  // "amqps://..."; missing parts take the AMQP defaults guest, guest,
  // localhost, 5672 or 5671, and "/"; query parameters as BrokerUri says,
  // whose heartbeat and connection_timeout win over `options`). amqps
  // verifies the broker's certificate and host name against the system's
  // trusted roots, unless the query says otherwise; verify=verify_none logs
  // a WARN at every connection. Advertises the consumer_cancel_notify
  // capability. Fails with the text of parse_broker_uri for a URI it refuses
  // (before anything is sent), or with the client's text
  // ("connection to 127.0.0.1:1 failed: Connection refused (os error 111)",
  // "connection closed by server: 403 ACCESS_REFUSED - Login was refused ...",
  // "login failed: no answer from the broker within 10000 ms"), or with
  // "could not create the wake-up descriptor: ..." when the thread's wake-up
  // descriptor cannot be made.
  //
  // Reacts to cancellation: the caller resumes at once with "connection
  // attempt cancelled"; the attempt is abandoned and its thread ends by
  // itself (at once, or when the step under way reaches its deadline).
  static boost::asio::awaitable<Result<Connection>> open(std::string uri,
                                                         ConnectionOptions options = {});

  ConnectionState state() const noexcept;
  // True while the connection is in the `connected` state.
  bool is_open() const noexcept;
  // The negotiated heartbeat interval in seconds (0: none).
  int heartbeat_seconds() const noexcept;

  // Opens a new channel. Fails with "connection is not open (state: ...)" when
  // the connection is not open, or with the broker's refusal.
  boost::asio::awaitable<Result<Channel>> create_channel() const;

 private:
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace zorvane_common::amqp
