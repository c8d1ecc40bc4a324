// Making received text safe to write into a log line.
#pragma once

#include <string>
#include <string_view>

namespace alert_monitor_core::ws_consumer {

// Returns `text` with everything that could end the log line early, forge a
// second one or drive a terminal that shows the log replaced by a visible
// escape: C0 controls and DEL as \n, \r, \t or \xHH; C1 controls (U+0080 to
// U+009F) as \u{HH}; the bidi controls U+202A to U+202E and U+2066 to
// U+2069 as \u{HHHH}; bytes that are not valid UTF-8 as \xHH. Everything
// else, including backslashes and non-ASCII characters, is kept as it is, so
// escaping an escaped text changes nothing.
std::string escape_log_text(std::string_view text);

}  // namespace alert_monitor_core::ws_consumer
