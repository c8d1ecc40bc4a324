// AlertEvent: one message from an alert source to the event loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "alert_monitor_core/alert_row.h"
#include "zorvane_types_alerts/evaluated_alert.h"
#include "zorvane_types_news/news_context.h"

namespace alert_monitor_core::events {

struct Evaluated {
  zorvane_types_alerts::EvaluatedAlert alert;
};
struct Row {
  formatter::AlertRow row;
};
struct News {
  zorvane_types_news::NewsContext context;
};
struct Connected {};
// The source is opening a connection to `target`, "host:port" (an IPv6
// address in brackets). Never carries user information, a password or a key.
struct Connecting {
  std::string target;
};
// The source is down. `reason` says why in a few words for the screen (it
// may quote the peer: the screen sanitises it); empty when nothing more is
// known. `retry_at` is when the next attempt starts; absent when the source
// does not reconnect by itself (the server says its own feed is down while
// the connection stays open).
struct Disconnected {
  std::string reason;
  std::optional<std::chrono::steady_clock::time_point> retry_at;
};
struct Error {
  std::string text;
};

// The broker consumer sends Evaluated, Connecting, Connected, Disconnected and
// Error; the WebSocket consumer sends Row, News, Connecting, Connected and
// Disconnected. The event loop draws the alerts and shows the connection
// state in the footer; it drops Error.
using AlertEvent = std::variant<Evaluated, Row, News, Connected, Disconnected, Error, Connecting>;

}  // namespace alert_monitor_core::events
