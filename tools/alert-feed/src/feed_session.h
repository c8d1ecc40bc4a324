// FeedSession: one WebSocket client of `alert-feed serve`.
//
// Reads the HTTP upgrade request, refuses it with 401 when an API key is
// required and the request does not carry it, otherwise completes the
// WebSocket handshake and then sends, until the client leaves or the server
// stops:
//   - "Alert" messages at the configured rate (rows built from synthetic
//     evaluated alerts; every client gets the same deterministic sequence);
//   - after every Nth alert a "NewsContext" for a symbol already sent;
//   - periodically a "Status" (connected) and a "Ping", and counts the
//     {"type":"Pong"} answers, warning about a Ping left unanswered.
// WebSocket-level keep-alive pings are sent by Beast while the client is idle.
//
// Ownership: the session owns its socket and keeps itself alive (shared
// pointer held by its coroutines) until both its reading and its writing
// side have ended; it then calls `on_end` once.
//
// Thread safety: all members run on the executor of the socket, which must
// be single-threaded (the server runs one thread).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "serve_options.h"

namespace alert_feed {

class FeedSession {
 public:
  using EndHandler = std::function<void(std::uint64_t id)>;

  // Starts the session's coroutines on the socket's executor. `options` must
  // outlive the session. Returns a handle through which the server can stop
  // it.
  static std::shared_ptr<FeedSession> start(boost::asio::ip::tcp::socket socket,
                                            const ServeOptions& options, std::uint64_t id,
                                            EndHandler on_end);

  virtual ~FeedSession() = default;

  // Asks the session to end: an established connection is closed with a
  // WebSocket close frame ("going away"), a handshake in progress is cut.
  // Returns at once; `on_end` follows when the session has finished.
  virtual void stop() = 0;
};

}  // namespace alert_feed
