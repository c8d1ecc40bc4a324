// One connection lifetime with Boost.Beast: resolve, TCP, TLS for wss, the
// upgrade handshake, then the receive loop.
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
// outstanding (Beast allows one read and one write or close at a time). A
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

#include "alert_monitor_core/ws_keepalive.h"
#include "alert_monitor_core/ws_log_text.h"
#include "paced_read_stream.h"
#include "ws_dispatch.h"
#include "zorvane_types_core/message_limits.h"

namespace alert_monitor_core::ws_consumer {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using PlainWs = websocket::stream<PacedReadStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<PacedReadStream<beast::ssl_stream<beast::tcp_stream>>>;

// What the reader hands to the consumer.
struct Received {
  enum class Kind { SendPong, Closed, Ended, Failed };
  Kind kind = Kind::Ended;
  std::string error;                     // for `Failed`: the receive error
  websocket::close_reason close_reason;  // for `Closed`
};

// "code 1000, reason \"bye\"", or a note that the frame carried no status.
std::string describe_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "no status code";
  if (reason.reason.empty()) return fmt::format("code {}, no reason", reason.code);
  return fmt::format("code {}, reason \"{}\"", reason.code,
                     escape_log_text({reason.reason.data(), reason.reason.size()}));
}

// Everything of one connection. Shared by the consumer loop and the frame
// reader; whichever finishes last releases it.
template <class Ws>
struct Connection {
  Connection(net::any_io_executor executor, std::chrono::microseconds read_pace,
             ssl::context context) requires std::is_same_v<Ws, TlsWs>
      : tls_context(std::move(context)),
        ws(read_pace, executor, *tls_context),
        resolver(executor),
        reader_wakeup(executor) {}
  Connection(net::any_io_executor executor,
             std::chrono::microseconds read_pace) requires std::is_same_v<Ws, PlainWs>
      : ws(read_pace, executor), resolver(executor), reader_wakeup(executor) {}

  std::optional<ssl::context> tls_context;  // outlives the stream that uses it
  Ws ws;
  tcp::resolver resolver;
  tcp::resolver::results_type addresses;  // from resolve() to the connect

  // The reader's slot and its side of the hand-over.
  std::optional<Received> slot;
  Wakeup reader_wakeup;  // slot taken, or stop
  bool reader_stop = false;
  bool reader_done = false;

  // Ends every pending operation on the connection at once.
  void abort() {
    resolver.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

template <class Ws>
bool set_stream_keepalive(Ws& ws) {
  return set_tcp_keepalive(beast::get_lowest_layer(ws).socket());
}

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
    if (conn->reader_stop || signals->shutdown.get()) co_return;

    Received item;
    if (!ec) {
      if (!conn->ws.got_text()) {
        spdlog::debug("Received binary message (ignored)");
        continue;
      }
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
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
    } else if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      item.kind = Received::Kind::Ended;
    } else {
      item.kind = Received::Kind::Failed;
      item.error = ec.message();
    }
    const bool last = item.kind != Received::Kind::SendPong;
    conn->slot = std::move(item);
    signals->wakeup.notify();
    if (last) co_return;

    while (conn->slot && !conn->reader_stop) co_await conn->reader_wakeup.wait();
    if (conn->reader_stop) co_return;
  }
}

// The handshake response status, or why the connection could not be opened.
struct Opening {
  std::string status;
  std::optional<Error> error;
};

Opening failed_opening(std::string message) {
  return {std::string(), Error(std::move(message))};
}

// Resolves `endpoint` for `conn`, giving up after `timeout` or once the flag
// reads true. A lookup stuck in the system resolver cannot be cancelled, so
// it is left to finish on its own; it keeps the connection alive until then.
template <class Ws>
net::awaitable<Opening> resolve(const std::shared_ptr<Connection<Ws>>& conn,
                                const WsEndpoint& endpoint,
                                const events::ShutdownReceiver& shutdown,
                                const std::shared_ptr<ConsumerSignals>& signals,
                                std::chrono::milliseconds timeout) {
  struct Lookup {
    bool done = false;
    error_code ec;
    tcp::resolver::results_type addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  conn->resolver.async_resolve(
      endpoint.host, endpoint.port,
      [conn, signals, lookup](const error_code& ec, tcp::resolver::results_type addresses) {
        lookup->done = true;
        lookup->ec = ec;
        lookup->addresses = std::move(addresses);
        signals->wakeup.notify();
      });
  const auto deadline = Wakeup::clock::now() + timeout;
  while (!lookup->done) {
    if (shutdown.get()) co_return failed_opening("stopped while resolving");
    if (Wakeup::clock::now() >= deadline) {
      conn->resolver.cancel();
      co_return failed_opening(
          fmt::format("Failed to resolve {}: timed out", escape_log_text(endpoint.host)));
    }
    co_await signals->wakeup.wait_until(deadline);
  }
  if (lookup->ec) {
    co_return failed_opening(fmt::format("Failed to resolve {}: {}", escape_log_text(endpoint.host),
                                         lookup->ec.message()));
  }
  conn->addresses = std::move(lookup->addresses);
  co_return Opening{};
}

// Resolve, TCP, TLS (wss), upgrade; each step ends with an error after
// `timings.step_timeout`.
template <class Ws>
net::awaitable<Opening> open_connection(const std::shared_ptr<Connection<Ws>>& conn_ptr,
                                        const WsEndpoint& endpoint,
                                        const events::ShutdownReceiver& shutdown,
                                        const std::shared_ptr<ConsumerSignals>& signals,
                                        const WebSocketTimings& timings) {
  Connection<Ws>& conn = *conn_ptr;
  auto resolved = co_await resolve(conn_ptr, endpoint, shutdown, signals, timings.step_timeout);
  if (resolved.error) co_return resolved;
  const auto addresses = std::move(conn.addresses);

  // The TCP layer's own timer bounds the connect and, under TLS, each read
  // and write of the TLS handshake.
  auto& tcp_layer = beast::get_lowest_layer(conn.ws);
  tcp_layer.expires_after(timings.step_timeout);
  auto [connect_ec, peer] = co_await tcp_layer.async_connect(addresses, use_tuple);
  (void)peer;
  if (connect_ec) {
    co_return failed_opening(fmt::format("Failed to connect to {}:{}: {}",
                                         escape_log_text(endpoint.host), endpoint.port,
                                         connect_ec.message()));
  }

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& tls = conn.ws.next_layer().next_layer();
    // SNI carries names only (RFC 6066); IP literals are checked against the
    // certificate's address entries instead.
    if (endpoint.host_is_name &&
        !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str())) {
      co_return failed_opening("TLS handshake failed: cannot set the server name");
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(endpoint.host));
    tcp_layer.expires_after(timings.step_timeout);
    auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_ec) co_return failed_opening(fmt::format("TLS handshake failed: {}", tls_ec.message()));
  }

  // The websocket stream keeps its own handshake timer; the TCP layer's
  // timeouts stay off.
  tcp_layer.expires_never();
  websocket::stream_base::timeout timeout_option{};
  timeout_option.handshake_timeout = timings.step_timeout;
  timeout_option.idle_timeout = websocket::stream_base::none();
  timeout_option.keep_alive_pings = false;
  conn.ws.set_option(timeout_option);

  websocket::response_type response;
  auto [handshake_ec] =
      co_await conn.ws.async_handshake(response, endpoint.host_header, endpoint.target, use_tuple);
  if (handshake_ec) {
    std::string message = fmt::format("WebSocket handshake failed: {}", handshake_ec.message());
    if (response.result_int() != 0) {
      message += fmt::format(" (HTTP {} {})", response.result_int(),
                             escape_log_text({response.reason().data(), response.reason().size()}));
    }
    co_return failed_opening(std::move(message));
  }
  co_return Opening{
      fmt::format("{} {}", response.result_int(),
                  escape_log_text({response.reason().data(), response.reason().size()})),
      std::nullopt};
}

// Stops the reader, ends the connection and waits until the reader is gone,
// so that nothing touches the stream after the consumer moves on.
template <class Ws>
net::awaitable<void> finish(const std::shared_ptr<Connection<Ws>>& conn,
                            const std::shared_ptr<ConsumerSignals>& signals) {
  conn->reader_stop = true;
  conn->reader_wakeup.notify();
  conn->abort();
  while (!conn->reader_done) co_await signals->wakeup.wait();
}

template <class Ws>
net::awaitable<std::optional<Error>> run_connection(const WsEndpoint& endpoint,
                                                    const events::AlertSender& events,
                                                    const events::ShutdownReceiver& shutdown,
                                                    const std::shared_ptr<ConsumerSignals>& signals,
                                                    const WebSocketTimings& timings) {
  const auto executor = co_await net::this_coro::executor;

  std::shared_ptr<Connection<Ws>> conn;
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    // The system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR when set).
    ssl::context context(ssl::context::tls_client);
    error_code ec;
    context.set_default_verify_paths(ec);
    if (ec) co_return Error(fmt::format("Failed to load trusted certificates: {}", ec.message()));
    conn = std::make_shared<Connection<Ws>>(executor, timings.read_pace, std::move(context));
  } else {
    conn = std::make_shared<Connection<Ws>>(executor, timings.read_pace);
  }

  // Open, unless the flag turns true first: the watcher then aborts the
  // attempt and there is nothing to close.
  signals->abort_opening = [conn] { conn->abort(); };
  if (shutdown.get()) {
    signals->abort_opening = nullptr;
    co_return std::nullopt;
  }
  auto opened = co_await open_connection(conn, endpoint, shutdown, signals, timings);
  signals->abort_opening = nullptr;
  if (shutdown.get()) {
    conn->abort();
    co_return std::nullopt;
  }
  if (opened.error) co_return std::move(opened.error);

  const bool keepalive = set_stream_keepalive(conn->ws);
  spdlog::info("WebSocket connected (status: {}, TCP keepalive: {})", opened.status,
               keepalive ? "enabled" : "unavailable");

  conn->ws.text(true);
  conn->ws.read_message_max(zorvane_types_core::MAX_MESSAGE_BYTES);
  conn->ws.control_callback([signals](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) {
      // Beast sends the pong, with the same payload, as this read goes on.
      if (const auto dropped = signals->log_limits.ws_pings.admit()) {
        spdlog::info("Received WS ping, sending WS pong{}", suppressed_note(*dropped));
      }
    } else if (kind == websocket::frame_type::pong) {
      spdlog::debug("Received WebSocket pong");
    }
  });

  events.send(events::Connected{});
  net::co_spawn(executor, read_frames(conn, signals, events), [conn, signals](std::exception_ptr) {
    conn->reader_done = true;
    signals->wakeup.notify();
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
        co_await conn->ws.async_close(websocket::close_reason{}, use_tuple);
      }
      co_await finish(conn, signals);
      co_return std::nullopt;
    }

    if (!conn->slot) {
      if (conn->reader_done) {
        co_await finish(conn, signals);
        co_return Error("WebSocket receive error: the reader stopped");
      }
      co_await signals->wakeup.wait();
      continue;
    }

    Received item = std::move(*conn->slot);
    conn->slot.reset();
    conn->reader_wakeup.notify();

    switch (item.kind) {
      case Received::Kind::SendPong:
        co_await conn->ws.async_write(net::buffer(APP_PONG.data(), APP_PONG.size()), use_tuple);
        break;
      case Received::Kind::Closed:
        spdlog::info("Alert WS: received Close frame from server: {}",
                     describe_close(item.close_reason));
        co_await finish(conn, signals);
        co_return Error("Connection closed by server");
      case Received::Kind::Ended:
        co_await finish(conn, signals);
        co_return Error("WebSocket stream ended");
      case Received::Kind::Failed:
        co_await finish(conn, signals);
        co_return Error(fmt::format("WebSocket receive error: {}", item.error));
    }
  }
}

}  // namespace

net::awaitable<void> watch_shutdown(std::shared_ptr<ConsumerSignals> signals) {
  while (co_await signals->shutdown.changed()) {
    ++signals->shutdown_changes;
    const bool stop = signals->shutdown.get();
    if (stop && signals->abort_opening) signals->abort_opening();
    signals->wakeup.notify();
    if (stop) co_return;
  }
}

net::awaitable<std::optional<Error>> open_and_consume(
    const WsEndpoint& endpoint, const events::AlertSender& events,
    const events::ShutdownReceiver& shutdown, const std::shared_ptr<ConsumerSignals>& signals,
    const WebSocketTimings& timings) {
  if (endpoint.tls)
    co_return co_await run_connection<TlsWs>(endpoint, events, shutdown, signals, timings);
  co_return co_await run_connection<PlainWs>(endpoint, events, shutdown, signals, timings);
}

}  // namespace alert_monitor_core::ws_consumer
