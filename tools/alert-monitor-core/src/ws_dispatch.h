// What the consumer does with one text message from the alert server.
//
// Kept apart from the connection so that the mapping from messages to events
// and log lines can be driven without a network.
#pragma once

#include <string_view>

#include "alert_monitor_core/alert_channel.h"
#include "alert_monitor_core/log_throttle.h"

namespace alert_monitor_core::ws_consumer {

// The reply to an application-level ping, exactly these 15 bytes.
inline constexpr std::string_view APP_PONG = R"({"type":"Pong"})";

enum class TextReply {
  None,
  AppPong,  // send APP_PONG as a text message
};

// The throttles of the lines the consumer may log once per received message,
// shared by the connections of one run.
struct MessageLogLimits {
  explicit MessageLogLimits(LogThrottle::Clock::duration interval)
      : parse_failures(interval), app_pings(interval), ws_pings(interval) {}

  LogThrottle parse_failures;  // "Failed to parse WebSocket message: ..."
  LogThrottle app_pings;       // "Received app-level ping, sending text pong"
  LogThrottle ws_pings;        // "Received WS ping, sending WS pong"
};

// Decodes `text` as a server message, logs what the consumer logs for it and
// sends its event, if any, on `events` (a closed channel is ignored). An
// undecodable message is logged as a warning, with the error and the received
// text escaped and cut for the log, and dropped. The warning and the ping
// line go through `limits`. Returns the reply the connection must send.
TextReply dispatch_text_message(std::string_view text, const events::AlertSender& events,
                                MessageLogLimits& limits);

}  // namespace alert_monitor_core::ws_consumer
