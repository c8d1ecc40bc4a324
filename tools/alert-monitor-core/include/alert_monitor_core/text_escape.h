// Text escaping by destination: what text from outside (brokers, servers,
// configuration files, command lines) becomes before it is written where it
// could do harm. One rule set per destination:
//
//   - a log line (for_log): controls and bad bytes made visible as escapes,
//     the quote cut to a limit;
//   - an error report on standard error (append_for_error_report): each line
//     as for a log line, the line breaks kept;
//   - a JSON string (append_for_json): JSON's escapes, bad bytes as U+FFFD.
//
// Text drawn in the alert box follows the terminal's rules instead (every
// undrawn character becomes U+FFFD, and the text is measured in cells):
// alert_monitor_tui/terminal_text.h, beside the cell measure that shares
// them and the Unicode database they need. The error type of the broker
// library quotes its texts for its debug form (zorvane_common::error::
// debug_quote), below this library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace alert_monitor_core::text_escape {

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
std::string for_log(std::string_view text, std::size_t max_bytes = LOG_QUOTE_BYTES);

// Appends `text` to `out` for a report on standard error: each of its lines
// (split at '\n') escaped as for_log with its default limit, and every line
// after the first preceded by "\n" and `indent`. Nothing is added after the
// last line.
void append_for_error_report(std::string& out, std::string_view text, std::string_view indent);

// Appends `text` to `out` as a quoted JSON string: '"' and '\' escaped,
// \b \f \n \r \t by name, the other C0 controls as \u00HH; valid UTF-8 (DEL
// and every non-ASCII character among it) kept as it is; each invalid UTF-8
// piece replaced by one U+FFFD (zorvane_types_core/utf8.h). Any input gives
// valid JSON.
void append_for_json(std::string& out, std::string_view text);

}  // namespace alert_monitor_core::text_escape
