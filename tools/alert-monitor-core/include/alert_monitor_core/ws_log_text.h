// Making received text safe to write into a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace alert_monitor_core::ws_consumer {

// How much of one received text a log line quotes, in bytes of its escaped
// form: the log lives in /tmp, often in memory, and a feed chooses the sizes.
inline constexpr std::size_t LOG_QUOTE_BYTES = 1024;

// Returns `text` with everything that could end the log line early, forge a
// second one or drive a terminal that shows the log replaced by a visible
// escape: C0 controls and DEL as \n, \r, \t or \xHH; C1 controls (U+0080 to
// U+009F) as \u{HH}; the bidi controls U+202A to U+202E and U+2066 to
// U+2069 as \u{HHHH}; bytes that are not valid UTF-8 as \xHH. Everything
// else, including backslashes and non-ASCII characters, is kept as it is, so
// escaping an escaped text changes nothing.
//
// The escaped form is cut to at most `max_bytes`, between two characters or
// escapes; a cut text ends with "... (N bytes)", N being the size of the
// whole `text`.
std::string escape_log_text(std::string_view text, std::size_t max_bytes = LOG_QUOTE_BYTES);

}  // namespace alert_monitor_core::ws_consumer
