// WebSocketConsumer: the WebSocket alert source.
//
// Connects to an alert server, turns its messages into alert events, answers
// its pings, and after any failure reconnects after a fixed pause, until the
// shutdown flag reads true.
//
// Thread safety: one task runs `run`; the object is immutable.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "alert_monitor_core/alert_channel.h"
#include "alert_monitor_core/error.h"
#include "alert_monitor_core/shutdown_flag.h"

namespace alert_monitor_core::ws_consumer {

class WebSocketConsumer {
 public:
  // `url` is the complete ws:// or wss:// URL, api_key query included.
  // `reconnect_pause` is 5 s in production; tests shorten it.
  explicit WebSocketConsumer(std::string url,
                             std::chrono::milliseconds reconnect_pause = std::chrono::seconds(5));

  const std::string& url() const noexcept { return url_; }

  // The consumer task; returns once the shutdown flag reads true.
  boost::asio::awaitable<void> run(events::AlertSender events, events::ShutdownReceiver shutdown);

  // One connection lifetime. Success when it ended because of shutdown, an
  // error with the reason otherwise.
  boost::asio::awaitable<Result<void>> connect_and_consume(const events::AlertSender& events,
                                                           events::ShutdownReceiver& shutdown);

 private:
  std::string url_;
  std::chrono::milliseconds reconnect_pause_;
};

}  // namespace alert_monitor_core::ws_consumer
