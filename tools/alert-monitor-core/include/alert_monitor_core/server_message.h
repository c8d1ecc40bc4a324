// ServerMessage: the JSON text messages of the WebSocket alert server.
//
// Adjacently tagged: an object whose "type" names the variant and whose
// "data" holds its content, in either order:
//   {"type":"Alert","data":{...row keys...}}   an AlertRow (alert_row_json.h)
//   {"type":"NewsContext","data":{...}}        a NewsContext
//   {"type":"Status","data":{"connected":b}}   the server's upstream state
//   {"type":"Ping"}                            an application-level ping
// Other keys of the message are ignored. A text over 1 MiB fails unread, and
// the content is bounded like every decoded message
// (zorvane_types_core/message_limits.h).
//
// Thread safety: stateless; each thread parses with its own parser.
#pragma once

#include <string_view>
#include <variant>

#include "alert_monitor_core/alert_row.h"
#include "zorvane_types_core/decode_error.h"
#include "zorvane_types_news/news_context.h"

namespace alert_monitor_core::ws_consumer {

struct StatusMessage {
  bool connected = false;
};

struct PingMessage {};

using ServerMessage =
    std::variant<formatter::AlertRow, zorvane_types_news::NewsContext, StatusMessage, PingMessage>;

// Decodes one text message. Fails, with the reader's message, when the text
// is not exactly one JSON object, when "type" is missing, repeated or names
// no variant, when "data" is repeated or missing for Alert, NewsContext or
// Status, when a Ping carries data other than null, or when the content does
// not decode.
zorvane_types_core::DecodeResult<ServerMessage> decode_server_message(std::string_view text);

}  // namespace alert_monitor_core::ws_consumer
