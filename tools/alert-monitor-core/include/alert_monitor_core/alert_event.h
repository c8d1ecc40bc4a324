// AlertEvent: one message from an alert source to the event loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "alert_monitor_core/alert_row.h"
#include "zorvane_types_news/news_context.h"

namespace alert_monitor_core::events {

// An evaluated alert from the broker, as its row: built where the message was
// decoded, so that the decoded message never has to be copied or moved.
struct Evaluated {
  formatter::AlertRow row;
  // Arrived after its time (taken back after it expired unseen, or read from
  // the history): placed by its time, marked, and never rung for.
  bool late = false;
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
// The source reads a history (a stream) from a point in the past and has
// not reached the present yet (`catching_up`), or just has (false). Connected
// comes before the first of these after each connection.
struct CatchingUp {
  bool catching_up = true;
};

// The broker consumer sends Evaluated, Connecting, Connected, Disconnected,
// Error and, when it reads a history stream, CatchingUp; the WebSocket consumer sends Row, News,
// Connecting, Connected and Disconnected. The event loop draws the alerts and shows the connection
// state in the footer; it drops Error.
using AlertEvent =
    std::variant<Evaluated, Row, News, Connected, Disconnected, Error, Connecting, CatchingUp>;

}  // namespace alert_monitor_core::events
