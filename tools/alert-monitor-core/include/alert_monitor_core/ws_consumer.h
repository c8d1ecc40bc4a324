// WebSocketConsumer: the WebSocket alert source.
//
// Connects to an alert server (ws:// or wss://, the latter verified against
// the system's trusted roots with the URL's host name), turns its messages
// into alert events, answers its pings, and after any failure reconnects after
// a fixed pause, for ever, until the shutdown flag reads true.
//
// Events sent: Connected after each upgrade handshake; Row, News, Connected or
// Disconnected for the server's messages; Disconnected after each failure.
//
// Thread safety: one task runs `run`; the object is immutable while it runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "alert_monitor_core/alert_channel.h"
#include "alert_monitor_core/error.h"
#include "alert_monitor_core/shutdown_flag.h"

namespace alert_monitor_core::ws_consumer {

struct ConsumerSignals;  // wake-ups shared by the tasks of one run

struct WebSocketTimings {
  // Pause between a failure and the next connection attempt.
  std::chrono::milliseconds reconnect_pause = std::chrono::seconds(5);
  // Longest wait for each step of opening a connection: name resolution,
  // TCP connect, TLS handshake, upgrade handshake. A step that takes longer
  // fails the attempt like any other connection error.
  std::chrono::milliseconds step_timeout = std::chrono::seconds(10);
  // Longest wait for the server's answer to our close frame at shutdown.
  std::chrono::milliseconds close_timeout = std::chrono::milliseconds(500);
  // Shortest time between two log lines of one kind that a received message
  // causes (a message that does not decode, a ping); the lines in between
  // are counted in the next one. Zero writes every line.
  std::chrono::milliseconds log_interval = std::chrono::seconds(1);
  // While messages follow each other closely, the socket is read at most
  // once per this interval, in one batch (a message waits at most this long;
  // one after a quiet spell is read at once). Zero reads as data comes.
  std::chrono::microseconds read_pace = std::chrono::milliseconds(5);
};

class WebSocketConsumer {
 public:
  // `url` is the complete ws:// or wss:// URL, api_key query included. The
  // URL is only parsed when connecting: a bad one fails each attempt.
  explicit WebSocketConsumer(std::string url, WebSocketTimings timings = {});

  const std::string& url() const noexcept { return url_; }

  // The consumer task: connects, consumes, and after each failure logs it,
  // sends Disconnected and waits for the reconnect pause or a change of the
  // shutdown flag, whichever comes first. Returns once the flag reads true.
  // Must run on a strand (or a single-threaded context): the helper tasks it
  // starts share that executor. `*this` must outlive the returned awaitable.
  boost::asio::awaitable<void> run(events::AlertSender events, events::ShutdownReceiver shutdown);

 private:
  // One connection lifetime: connect, then consume until shutdown or failure.
  // Nothing when it ended because of shutdown, the reason otherwise.
  boost::asio::awaitable<std::optional<Error>> connect_and_consume(
      const events::AlertSender& events, events::ShutdownReceiver& shutdown,
      const std::shared_ptr<ConsumerSignals>& signals);

  std::string url_;
  WebSocketTimings timings_;
};

}  // namespace alert_monitor_core::ws_consumer
