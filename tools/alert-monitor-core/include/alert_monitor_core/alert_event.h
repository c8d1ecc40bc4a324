// AlertEvent: one message from an alert source to the event loop.
#pragma once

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
struct Disconnected {};
struct Error {
  std::string text;
};

// The broker consumer sends Evaluated, Connected, Disconnected and Error; the
// WebSocket consumer sends Row, News, Connected and Disconnected. The event
// loop acts on the first three kinds and drops the rest.
using AlertEvent = std::variant<Evaluated, Row, News, Connected, Disconnected, Error>;

}  // namespace alert_monitor_core::events
