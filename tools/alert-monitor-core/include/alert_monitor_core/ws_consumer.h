// WebSocketConsumer: the WebSocket alert source.
//
// Connects to an alert server (ws:// or wss://, the latter verified against
// the system's trusted roots with the URL's host name), turns its messages
// into alert events, answers its pings, and after any failure reconnects after
// a fixed pause, for ever, until the shutdown flag reads true.
//
// Events sent: Connecting (the URL's host and port) as each attempt starts;
// Connected after each upgrade handshake; Row, News, Connected or Disconnected
// for the server's messages; Disconnected with a short reason and the time of
// the next attempt after each failure.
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
#include "alert_monitor_core/message_tap.h"
#include "alert_monitor_core/shutdown_flag.h"

namespace alert_monitor_core::ws_consumer {

struct WebSocketTimings {
  // Pause between a failure and the next connection attempt.
  std::chrono::milliseconds reconnect_pause = std::chrono::seconds(5);
  // The pause before the first attempt after a connection that was up is
  // lost: the server sends only to connected clients, so every moment away
  // is alerts missed. At most reconnect_pause.
  std::chrono::milliseconds first_retry_pause{250};
  // Longest wait for each step of opening a connection: name resolution,
  // TCP connect, TLS handshake, upgrade handshake. A step that takes longer
  // fails the attempt like any other connection error.
  std::chrono::milliseconds step_timeout = std::chrono::seconds(10);
  // Longest wait for the server's answer to our close frame at shutdown.
  std::chrono::milliseconds close_timeout = std::chrono::milliseconds(500);
  // Longest wait for a write to the server (a pong) to go out. A server that
  // stops reading fills the socket; the connection then counts as lost.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(5);
  // When nothing (no message, no ping or pong frame) arrives for this long,
  // the connection counts as lost. Zero: no limit, silence is only noticed
  // by TCP keepalive.
  std::chrono::milliseconds idle_timeout{0};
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
  // `url` is the complete ws:// or wss:// URL, api_key query included. Fails
  // with parse_ws_url's text (which never quotes the URL) when `url` is not
  // one: no retry could ever connect.
  static Result<WebSocketConsumer> create(std::string url, WebSocketTimings timings = {});

  // As create, without the check: the URL is parsed at each attempt, and a
  // bad one fails each attempt.
  explicit WebSocketConsumer(std::string url, WebSocketTimings timings = {});

  const std::string& url() const noexcept { return url_; }

  // Hands every text message received from now on to `tap` before it is
  // decoded (binary messages and refused oversized ones are not seen). Call
  // before run.
  void record_to(std::shared_ptr<MessageTap> tap) { tap_ = std::move(tap); }

  // The consumer task: connects, consumes, and after each failure logs it,
  // sends Disconnected and waits for the reconnect pause or a change of the
  // shutdown flag, whichever comes first. Returns once the flag reads true.
  // Must run on a strand (or a single-threaded context): the helper tasks it
  // starts share that executor. `*this` must outlive the returned awaitable.
  boost::asio::awaitable<void> run(events::AlertSender events, events::ShutdownReceiver shutdown);

 private:
  std::string url_;
  WebSocketTimings timings_;
  std::shared_ptr<MessageTap> tap_;
};

}  // namespace alert_monitor_core::ws_consumer
