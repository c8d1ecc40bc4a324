// Reading AlertRow from JSON: the finished rows that the WebSocket alert
// server sends.
//
// Keys are the field names of AlertRow. Required keys must be present and not
// null; optional keys may be absent or null (no value); `reversal_signals`,
// `breaking_news_keywords` and `has_breaking_news` may be absent (empty list,
// false) but not null. A known key given twice fails. `alert_type_code` is a
// text of exactly one character. `timestamp` and `bar_timestamp` (RFC 3339
// with offset) are converted to the machine's local zone, `reverse_split_date`
// is held in UTC. Keys the row does not know are ignored. Numbers follow the
// strict rules of the JSON readers (zorvane_types_json/value_readers.h).
//
// Bounds: a body over 1 MiB fails unread ("message too large: ..."); texts
// keep at most 256 bytes and lists at most 16 entries (and 512 bytes of
// text), cut while read (zorvane_types_core/message_limits.h), so a row
// costs a few kilobytes whatever the server sent.
//
// Thread safety: stateless functions; each thread parses with its own parser.
#pragma once

#include <simdjson.h>

#include <string_view>

#include "alert_monitor_core/alert_row.h"
#include "zorvane_types_core/decode_error.h"
#include "zorvane_types_json/path.h"

namespace alert_monitor_core::formatter {

// Decodes a body that is exactly one row object (only white space around it).
zorvane_types_core::DecodeResult<AlertRow> alert_row_from_json(std::string_view body);

// Reads a row from `value`, which must be a JSON object; keys the row does not
// know are left to whoever reads the enclosing message. Errors name the keys
// below `at` (e.g. "missing field `symbol` at `data`"). The row owns its
// texts afterwards (they are not views into the document). Returns false with
// `error` set on failure, when `row` is left empty.
bool read_alert_row(simdjson::dom::element value, AlertRow& row, const zorvane_types_json::Path& at,
                    zorvane_types_core::DecodeError& error);

}  // namespace alert_monitor_core::formatter
