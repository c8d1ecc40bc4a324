// The text messages of the alert server's WebSocket protocol.
//
// Server to client, each one JSON object tagged by "type":
//   {"type":"Alert","data":{...AlertRow members...}}
//   {"type":"NewsContext","data":{...NewsContext...}}
//   {"type":"Status","data":{"connected":true}}
//   {"type":"Ping"}
// Client to server: {"type":"Pong"} in answer to each "Ping".
#pragma once

#include <string>
#include <string_view>

#include "alert_monitor_core/alert_row.h"
#include "zorvane_types_news/news_context.h"

namespace alert_feed {

class JsonWriter;

std::string alert_message(const alert_monitor_core::formatter::AlertRow& row);
std::string news_context_message(const zorvane_types_news::NewsContext& news);
std::string status_message(bool connected);
std::string ping_message();

// Writes `news` as one JSON object: every member under its field name,
// `news_sentiment` left out when absent, times as RFC 3339 UTC text.
void write_news_context(JsonWriter& writer, const zorvane_types_news::NewsContext& news);

// True when `text` is a JSON object whose "type" member is the string
// "Pong" (white space and other members allowed, as any JSON reader would).
bool is_pong_message(std::string_view text);

}  // namespace alert_feed
