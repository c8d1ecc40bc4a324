// The heartbeat interval of a connection: what the client offers in
// connection.tune-ok, and what the connection then runs with.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace zorvane_common::amqp::detail {

// Offered when the URI asks for no interval of its own: the broker's
// proposal wins when it is smaller, and a broker that proposes none (0) still
// gets heartbeats, so that a dead path is noticed within two intervals rather
// than the kernel keepalive's two hours.
inline constexpr int DEFAULT_HEARTBEAT_SECONDS = 60;
// The largest interval the protocol's 16-bit field holds.
inline constexpr int MAX_HEARTBEAT_SECONDS = 65535;

// What the client offers: the interval asked for (0 turns heartbeats off),
// clamped to the protocol's range, or DEFAULT_HEARTBEAT_SECONDS.
constexpr int heartbeat_offer(std::optional<std::chrono::seconds> requested) noexcept {
  if (!requested) return DEFAULT_HEARTBEAT_SECONDS;
  return static_cast<int>(std::clamp<long long>(requested->count(), 0, MAX_HEARTBEAT_SECONDS));
}

// The interval the connection runs with once the broker proposed `proposal`
// in connection.tune and the client offered `offer` (the client library's
// rule): the proposal when it is non-zero and smaller, else the offer. An
// offer of 0 therefore turns heartbeats off whatever the broker proposes.
constexpr int negotiated_heartbeat(int offer, int proposal) noexcept {
  return proposal != 0 && proposal < offer ? proposal : offer;
}

}  // namespace zorvane_common::amqp::detail
