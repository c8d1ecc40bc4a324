// TCP options for a long-lived, mostly idle WebSocket connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace alert_monitor_core::ws_consumer {

// About the span of the keepalive probes: 30 s idle, then probes 10 s apart.
inline constexpr unsigned TCP_USER_TIMEOUT_MS = 60'000;

// On the open TCP socket under a WebSocket stream: turns TCP_NODELAY on (a
// failure is ignored) and enables keepalive probes after 30 s of silence,
// every 10 s, leaving the probe count at the system default, and limits to
// TCP_USER_TIMEOUT_MS how long sent data may stay unacknowledged (otherwise a
// vanished peer with a pong in flight is noticed only when retransmission
// gives up, after about 15 minutes). Returns true when the keepalive options
// were all accepted. Never closes the socket.
bool set_tcp_keepalive(boost::asio::ip::tcp::socket& socket) noexcept;

}  // namespace alert_monitor_core::ws_consumer
