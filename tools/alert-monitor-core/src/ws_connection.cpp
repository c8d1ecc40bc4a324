// One connection lifetime with Boost.Beast: resolve, TCP, TLS for wss, the
// upgrade handshake (ws_connection_open.h), then the receive loop. What the
// two coroutines below share is in ws_connection_state.h.
//
// Two coroutines share the connection, both on the consumer's executor:
//
//  - the frame reader keeps exactly one read outstanding and dispatches each
//    text message as it is read (decode, log, send its event). What needs the
//    consumer (a pong to send, the end of the connection) it parks in a
//    one-item slot, and waits until the consumer has taken it before reading
//    on;
//  - the consumer loop checks the shutdown flag, then the slot, and otherwise
//    waits on its Wakeup.
//
// So a read is never cancelled while it may hold data, the flag always wins
// over a message read after it turned true, only the consumer writes, and a
// stop closes the WebSocket cleanly while the reader's read is still
// outstanding (Beast allows one read and one write or close at a time).
// Every write has a deadline: a server that stops reading cannot hold the
// consumer, nor a stop. With an idle limit set, a connection on which nothing
// arrives for that long counts as lost. A
// message over 1 MiB is refused by Beast from its frame header, before it is
// buffered; that ends the connection. Pings are answered by Beast inside the
// read, with the same payload; the control callback only logs them. Under the
// WebSocket layer, a PacedReadStream reads the socket in batches while
// messages stream.
#include "ws_connection.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "alert_monitor_core/text_escape.h"
#include "alert_monitor_core/ws_keepalive.h"
#include "host_lookup.h"
#include "paced_read_stream.h"
#include "ws_connection_open.h"
#include "ws_connection_state.h"
#include "ws_dispatch.h"
#include "zorvane_types_core/message_limits.h"

namespace alert_monitor_core::ws_consumer {
namespace {

using namespace connection_detail;

// Reads until the connection ends or the consumer says stop, dispatching each
// text message. A pong to send and the end of the connection wait in the
// slot until the consumer takes them.
template <class Ws>
net::awaitable<void> read_frames(std::shared_ptr<Connection<Ws>> conn,
                                 std::shared_ptr<ConsumerSignals> signals,
                                 events::AlertSender events) {
  beast::flat_buffer buffer;  // reused: a steady stream of messages allocates no buffer
  for (;;) {
    buffer.clear();
    auto [ec, size] = co_await conn->ws.async_read(buffer, use_tuple);
    (void)size;
    if (conn->reader_stop || signals->flag->reads_true()) co_return;
    conn->last_activity = Wakeup::clock::now();

    Received item;
    if (!ec) {
      if (!conn->ws.got_text()) {
        spdlog::debug("Received binary message (ignored)");
        continue;
      }
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (signals->tap) signals->tap->on_message(MessageOrigin::WebSocket, text);
      if (dispatch_text_message(text, events, signals->log_limits) != TextReply::AppPong) continue;
      item.kind = Received::Kind::SendPong;
    } else if (ec == websocket::error::closed) {
      item.kind = Received::Kind::Closed;
      item.close_reason = conn->ws.reason();
    } else if (ec == websocket::error::message_too_big) {
      // Beast has refused it from its header and closed the connection
      // (close code 1009); the consumer reconnects as after any failure.
      spdlog::warn("Refused a WebSocket message larger than {} bytes; closing the connection",
                   zorvane_types_core::MAX_MESSAGE_BYTES);
      item.kind = Received::Kind::Failed;
      item.error = ec.message();
      item.reason = "message over 1 MiB";
    } else if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      item.kind = Received::Kind::Ended;
    } else {
      item.kind = Received::Kind::Failed;
      item.error = ec.message();
      item.reason = lower_first(ec.message());
    }
    const bool last = item.kind != Received::Kind::SendPong;
    conn->slot = std::move(item);
    signals->flag->wakeup.notify();
    if (last) co_return;

    while (conn->slot && !conn->reader_stop) co_await conn->reader_wakeup.wait();
    if (conn->reader_stop) co_return;
  }
}

// How a bounded write ended.
enum class WriteEnd { Done, Failed, TimedOut, Stopped };

// Runs `write` (which starts one write or close on `conn->ws` and returns its
// error code) as a task of its own and waits until it ends, until `deadline`
// or, with `stop_on_flag`, until the flag reads true. A write still pending
// then is ended by closing the socket, and waited for: nothing may touch the
// stream after the connection is finished.
template <class Ws, class Write>
net::awaitable<WriteEnd> bounded_write(const std::shared_ptr<Connection<Ws>>& conn,
                                       const std::shared_ptr<ConsumerSignals>& signals,
                                       const events::ShutdownReceiver& shutdown,
                                       Wakeup::clock::time_point deadline, bool stop_on_flag,
                                       Write write) {
  const auto executor = co_await net::this_coro::executor;
  conn->write_done = false;
  net::co_spawn(
      executor,
      [conn, signals, write = std::move(write)]() -> net::awaitable<void> {
        conn->write_ec = co_await write();
        conn->write_done = true;
        signals->flag->wakeup.notify();
      },
      [conn, signals](std::exception_ptr failure) {
        if (!failure) return;
        conn->write_ec = net::error::operation_aborted;
        conn->write_done = true;
        signals->flag->wakeup.notify();
      });
  std::optional<WriteEnd> cut_short;
  while (!conn->write_done) {
    if (!cut_short && stop_on_flag && shutdown.get()) cut_short = WriteEnd::Stopped;
    if (!cut_short && Wakeup::clock::now() >= deadline) cut_short = WriteEnd::TimedOut;
    if (cut_short) {
      conn->abort();
      co_await signals->flag->wakeup.wait();
    } else {
      co_await signals->flag->wakeup.wait_until(deadline);
    }
  }
  if (cut_short) co_return *cut_short;
  co_return conn->write_ec ? WriteEnd::Failed : WriteEnd::Done;
}

// Stops the reader, ends the connection and waits until the reader is gone,
// so that nothing touches the stream after the consumer moves on.
template <class Ws>
net::awaitable<void> finish(const std::shared_ptr<Connection<Ws>>& conn,
                            const std::shared_ptr<ConsumerSignals>& signals) {
  conn->reader_stop = true;
  conn->reader_wakeup.notify();
  conn->abort();
  while (!conn->reader_done) co_await signals->flag->wakeup.wait();
}

// The Connect step's result for a stream of type Ws: the connection, opened,
// with nothing reading it yet.
template <class Ws>
class OpenWsConnection final : public OpenConnection {
 public:
  OpenWsConnection(std::shared_ptr<Connection<Ws>> conn, std::shared_ptr<ConsumerSignals> signals,
                   const WebSocketTimings& timings)
      : conn_(std::move(conn)), signals_(std::move(signals)), timings_(timings) {}
  // Unread, or left by a consume() that never finished: nothing may keep
  // the socket open.
  ~OpenWsConnection() override { conn_->abort(); }

  net::awaitable<std::optional<ConnectionFailure>> consume(
      const events::AlertSender& events, const events::ShutdownReceiver& shutdown) override;

 private:
  std::shared_ptr<Connection<Ws>> conn_;
  std::shared_ptr<ConsumerSignals> signals_;
  WebSocketTimings timings_;
};

template <class Ws>
net::awaitable<std::optional<ConnectionFailure>> OpenWsConnection<Ws>::consume(
    const events::AlertSender& events, const events::ShutdownReceiver& shutdown) {
  const auto executor = co_await net::this_coro::executor;
  // Held by the coroutine too: the reader may outlive this object.
  const std::shared_ptr<Connection<Ws>> conn = conn_;
  const std::shared_ptr<ConsumerSignals> signals = signals_;
  const WebSocketTimings& timings = timings_;
  conn->last_activity = Wakeup::clock::now();
  net::co_spawn(executor, read_frames(conn, signals, events), [conn, signals](std::exception_ptr) {
    conn->reader_done = true;
    signals->flag->wakeup.notify();
  });

  for (;;) {
    if (shutdown.get()) {
      spdlog::info("Shutdown signal received, closing WebSocket");
      if (conn->ws.is_open()) {
        // Bounded wait for the server's answer; a failure is ignored.
        websocket::stream_base::timeout close_option{};
        close_option.handshake_timeout = timings.close_timeout;
        close_option.idle_timeout = websocket::stream_base::none();
        close_option.keep_alive_pings = false;
        conn->ws.set_option(close_option);
        // Beast's own timer may not cover a close queued behind a stuck
        // pong of the reader's; this deadline does.
        // Named: GCC 12 destroys a closure temporary in a co_await twice.
        auto close = [conn]() -> net::awaitable<error_code> {
          auto [ec] = co_await conn->ws.async_close(websocket::close_reason{}, use_tuple);
          co_return ec;
        };
        co_await bounded_write(conn, signals, shutdown,
                               Wakeup::clock::now() + timings.close_timeout, false,
                               std::move(close));
      }
      co_await finish(conn, signals);
      co_return std::nullopt;
    }

    if (!conn->slot) {
      if (conn->reader_done) {
        co_await finish(conn, signals);
        co_return failure("WebSocket receive error: the reader stopped", "receive failed");
      }
      if (timings.idle_timeout.count() <= 0) {
        co_await signals->flag->wakeup.wait();
        continue;
      }
      const auto idle_deadline = conn->last_activity + timings.idle_timeout;
      if (Wakeup::clock::now() < idle_deadline) {
        co_await signals->flag->wakeup.wait_until(idle_deadline);
        continue;
      }
      spdlog::warn("No message from the WebSocket server for {} ms, reconnecting",
                   timings.idle_timeout.count());
      co_await finish(conn, signals);
      co_return failure(fmt::format("No message for {} ms", timings.idle_timeout.count()),
                        "no message for " + duration_text(timings.idle_timeout));
    }

    Received item = std::move(*conn->slot);
    conn->slot.reset();
    conn->reader_wakeup.notify();

    switch (item.kind) {
      case Received::Kind::SendPong: {
        // Named, as the close above.
        auto pong = [conn]() -> net::awaitable<error_code> {
          auto [ec, size] = co_await conn->ws.async_write(
              net::buffer(APP_PONG.data(), APP_PONG.size()), use_tuple);
          (void)size;
          co_return ec;
        };
        const auto written = co_await bounded_write(conn, signals, shutdown,
                                                    Wakeup::clock::now() + timings.write_timeout,
                                                    true, std::move(pong));
        // A failed write shows in the reader's next read; a stop is seen at
        // the loop's head.
        if (written == WriteEnd::TimedOut) {
          co_await finish(conn, signals);
          co_return failure(
              fmt::format("WebSocket send timed out after {} ms", timings.write_timeout.count()),
              "server not reading");
        }
        break;
      }
      case Received::Kind::Closed:
        spdlog::info("Alert WS: received Close frame from server: {}",
                     describe_close(item.close_reason));
        co_await finish(conn, signals);
        co_return failure("Connection closed by server", "closed by server");
      case Received::Kind::Ended:
        co_await finish(conn, signals);
        co_return failure("WebSocket stream ended", "connection lost");
      case Received::Kind::Failed:
        co_await finish(conn, signals);
        co_return failure(fmt::format("WebSocket receive error: {}", item.error), item.reason);
    }
  }
}

// Makes the connection's objects and opens it, unless the flag turns true
// first: the watcher then aborts the attempt and there is nothing to close.
template <class Ws>
net::awaitable<Opened> open(const WsEndpoint& endpoint, const events::ShutdownReceiver& shutdown,
                            const std::shared_ptr<ConsumerSignals>& signals,
                            const WebSocketTimings& timings) {
  const auto executor = co_await net::this_coro::executor;

  std::shared_ptr<Connection<Ws>> conn;
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    // The system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR when set).
    ssl::context context(ssl::context::tls_client);
    error_code ec;
    context.set_default_verify_paths(ec);
    if (ec) {
      co_return Opened{nullptr,
                       failure(fmt::format("Failed to load trusted certificates: {}", ec.message()),
                               "no trusted certificates")};
    }
    conn = std::make_shared<Connection<Ws>>(executor, timings.read_pace, std::move(context));
  } else {
    conn = std::make_shared<Connection<Ws>>(executor, timings.read_pace);
  }

  signals->flag->on_stop = [conn] { conn->abort(); };
  if (shutdown.get()) {
    signals->flag->on_stop = nullptr;
    co_return Opened{};
  }
  auto opened = co_await establish(conn, endpoint, shutdown, signals, timings);
  signals->flag->on_stop = nullptr;
  if (shutdown.get()) {
    conn->abort();
    co_return Opened{};
  }
  if (opened.failure) co_return Opened{nullptr, std::move(opened.failure)};

  const bool keepalive = set_stream_keepalive(conn->ws);
  spdlog::info("WebSocket connected (status: {}, TCP keepalive: {})", opened.status,
               keepalive ? "enabled" : "unavailable");

  conn->ws.text(true);
  conn->ws.read_message_max(zorvane_types_core::MAX_MESSAGE_BYTES);
  // The stream lives in the connection: a plain pointer makes no cycle.
  Connection<Ws>* const activity = conn.get();
  conn->ws.control_callback([signals, activity](websocket::frame_type kind, beast::string_view) {
    activity->last_activity = Wakeup::clock::now();
    if (kind == websocket::frame_type::ping) {
      // Beast sends the pong, with the same payload, as this read goes on.
      if (const auto dropped = signals->log_limits.ws_pings.admit()) {
        spdlog::info("Received WS ping, sending WS pong{}", suppressed_note(*dropped));
      }
    } else if (kind == websocket::frame_type::pong) {
      spdlog::debug("Received WebSocket pong");
    }
  });
  co_return Opened{std::make_unique<OpenWsConnection<Ws>>(std::move(conn), signals, timings),
                   std::nullopt};
}

}  // namespace

net::awaitable<Opened> open_connection(const WsEndpoint& endpoint,
                                       const events::ShutdownReceiver& shutdown,
                                       const std::shared_ptr<ConsumerSignals>& signals,
                                       const WebSocketTimings& timings) {
  if (endpoint.tls) co_return co_await open<TlsWs>(endpoint, shutdown, signals, timings);
  co_return co_await open<PlainWs>(endpoint, shutdown, signals, timings);
}

}  // namespace alert_monitor_core::ws_consumer
