// One alert as a line of JSON, for scripts that read the pipe output
// (--output jsonl).
//
// The object has always the same keys, in this order:
//
//   time            RFC 3339 text of the alert's time, in UTC ("+00:00")
//   symbol          text
//   alert_type      hod_break, lod_break, volume_acceleration, top_reversal,
//                   bottom_reversal or squeeze
//   tier            "A", "B" or "C"
//   price           number
//   change_percent  number (5.0 is 5 %)
//   volume          integer
//   volume_ratio    number
//   country         text or null
//   float_shares    integer or null
//   short_percent   number or null
//   news_headline   text or null
//   news_keywords   list of texts (empty when there are none)
//   recommendation  "TAKE", "CAUTION" or "PASS"
//   source          "amqp" or "websocket"
//   late            true for a row that arrived after its time
//
// A value that is absent, and a number that JSON cannot hold (NaN,
// infinity), is null. Texts are escaped as JSON strings (controls escaped,
// invalid UTF-8 replaced by U+FFFD), so every line is valid JSON whatever a
// feed sent. The line ends with one line feed and holds no other.
#pragma once

#include <string>

#include "alert_monitor_core/alert_row.h"

namespace alert_monitor_tui::pipe_output {

enum class RowSource { Amqp, Websocket };

std::string alert_json_line(const alert_monitor_core::formatter::AlertRow& row, RowSource source,
                            bool late);

}  // namespace alert_monitor_tui::pipe_output
