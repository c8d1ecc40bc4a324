// Opening one WebSocket connection: name lookup, TCP, TLS for wss and the
// upgrade handshake, each step bounded (ws_connection.cpp runs it).
//
// Private to the WebSocket consumer; included by its connection code only.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "ws_connection_state.h"

namespace alert_monitor_core::ws_consumer::connection_detail {

// The handshake response status, or why the connection could not be opened.
struct Opening {
  std::string status;
  std::optional<ConnectionFailure> failure;
};

inline Opening failed_opening(std::string message, std::string reason) {
  return {std::string(), failure(std::move(message), std::move(reason))};
}

// Resolves `endpoint` for `conn`, giving up after `timeout` or once the flag
// reads true. The lookup runs on a thread that nobody waits for
// (HostLookup): one stuck in the system resolver is left behind, and holds
// up neither a stop nor the exit.
template <class Ws>
net::awaitable<Opening> resolve(const std::shared_ptr<Connection<Ws>>& conn,
                                const WsEndpoint& endpoint,
                                const events::ShutdownReceiver& shutdown,
                                const std::shared_ptr<ConsumerSignals>& signals,
                                std::chrono::milliseconds timeout) {
  struct Waiting {
    std::optional<HostLookup::Outcome> outcome;
    bool done = false;
  };
  const auto executor = co_await net::this_coro::executor;
  auto lookup = std::make_shared<HostLookup>(executor, endpoint.host, endpoint.port);
  auto waiting = std::make_shared<Waiting>();
  net::co_spawn(
      executor,
      [lookup, waiting, signals]() -> net::awaitable<void> {
        waiting->outcome = co_await lookup->wait();
        waiting->done = true;
        signals->flag->wakeup.notify();
      },
      [](std::exception_ptr) {});
  // However this ends, the waiting task ends with it.
  struct CancelLookup {
    HostLookup& lookup;
    ~CancelLookup() { lookup.cancel(); }
  } cancel_lookup{*lookup};

  const auto deadline = Wakeup::clock::now() + timeout;
  while (!waiting->done) {
    if (shutdown.get()) co_return failed_opening("stopped while resolving", "stopped");
    if (Wakeup::clock::now() >= deadline) {
      co_return failed_opening(
          fmt::format("Failed to resolve {}: timed out", text_escape::for_log(endpoint.host)),
          "name lookup timed out");
    }
    co_await signals->flag->wakeup.wait_until(deadline);
  }
  if (!waiting->outcome) co_return failed_opening("stopped while resolving", "stopped");
  if (!*waiting->outcome) {
    co_return failed_opening(
        fmt::format("Failed to resolve {}: {}", text_escape::for_log(endpoint.host),
                    waiting->outcome->error()),
        "cannot resolve " + endpoint.host);
  }
  conn->addresses = std::move(**waiting->outcome);
  co_return Opening{};
}

// Resolve, TCP, TLS (wss), upgrade; each step ends with an error after
// `timings.step_timeout`.
template <class Ws>
net::awaitable<Opening> establish(const std::shared_ptr<Connection<Ws>>& conn_ptr,
                                  const WsEndpoint& endpoint,
                                  const events::ShutdownReceiver& shutdown,
                                  const std::shared_ptr<ConsumerSignals>& signals,
                                  const WebSocketTimings& timings) {
  Connection<Ws>& conn = *conn_ptr;
  auto resolved = co_await resolve(conn_ptr, endpoint, shutdown, signals, timings.step_timeout);
  if (resolved.failure) co_return resolved;
  const auto addresses = std::move(conn.addresses);

  // The TCP layer's own timer bounds the connect and, under TLS, each read
  // and write of the TLS handshake.
  auto& tcp_layer = beast::get_lowest_layer(conn.ws);
  tcp_layer.expires_after(timings.step_timeout);
  auto [connect_ec, peer] = co_await tcp_layer.async_connect(addresses, use_tuple);
  (void)peer;
  if (connect_ec) {
    co_return failed_opening(
        fmt::format("Failed to connect to {}:{}: {}", text_escape::for_log(endpoint.host),
                    endpoint.port, connect_ec.message()),
        connect_ec == beast::error::timeout ? "connect timed out"
                                            : lower_first(connect_ec.message()));
  }

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& tls = conn.ws.next_layer().next_layer();
    // SNI carries names only (RFC 6066); IP literals are checked against the
    // certificate's address entries instead.
    if (endpoint.host_is_name &&
        !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str())) {
      co_return failed_opening("TLS handshake failed: cannot set the server name",
                               "TLS handshake failed");
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(endpoint.host));
    tcp_layer.expires_after(timings.step_timeout);
    auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_ec) {
      co_return failed_opening(fmt::format("TLS handshake failed: {}", tls_ec.message()),
                               tls_ec == beast::error::timeout
                                   ? "TLS handshake timed out"
                                   : "TLS: " + lower_first(tls_ec.message()));
    }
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
    // The status line says most (401 Unauthorized: the API key); the screen
    // quotes the server's reason phrase, sanitised there.
    std::string reason = "upgrade failed";
    if (handshake_ec == beast::error::timeout) reason = "upgrade timed out";
    if (response.result_int() != 0) {
      const std::string_view phrase(response.reason().data(), response.reason().size());
      message += fmt::format(" (HTTP {} {})", response.result_int(), text_escape::for_log(phrase));
      reason = fmt::format("{} {}", response.result_int(), phrase);
    }
    co_return failed_opening(std::move(message), std::move(reason));
  }
  co_return Opening{
      fmt::format("{} {}", response.result_int(),
                  text_escape::for_log({response.reason().data(), response.reason().size()})),
      std::nullopt};
}

}  // namespace alert_monitor_core::ws_consumer::connection_detail
