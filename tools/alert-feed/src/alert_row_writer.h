// Writing an AlertRow as JSON, the form in which an alert server sends rows.
//
// The output reads back through the monitor's row reader (alert_monitor_core/alert_row_json.h) to
// an equal row when the writer and the reader run in the same local time zone:
//   - every member is written under its field name; optional members that are
//     absent are left out, the three "may be absent" members are always
//     written;
//   - `timestamp` and `bar_timestamp` as RFC 3339 text with the row's local
//     UTC offset (to the nanosecond, the fraction only when it is not zero),
//     `reverse_split_date` with the offset +00:00;
//   - floating-point members in their shortest round-trip form; JSON has no
//     NaN or infinity, so such a value is written as null (an optional member
//     then reads back as absent, a required one fails to read);
//   - texts are escaped, invalid UTF-8 in them becomes U+FFFD.
#pragma once

#include <string>

#include "alert_monitor_core/alert_row.h"
#include "zorvane_types_core/datetime.h"

namespace alert_feed {

class JsonWriter;

// Writes the members of `row` into the object that `writer` has open (the
// caller writes the braces). Used to put a row inside a larger message.
void write_alert_row_members(JsonWriter& writer,
                             const alert_monitor_core::formatter::AlertRow& row);

// Returns `row` as one JSON object.
std::string alert_row_to_json(const alert_monitor_core::formatter::AlertRow& row);

// RFC 3339 text of `utc` shown at `utc_offset_seconds` from UTC:
// "2024-03-01T15:30:00+01:00", a fraction of 3, 6 or 9 digits only when the
// time has one. An offset that is not a whole number of minutes (which RFC
// 3339 cannot write) is replaced by +00:00, keeping the instant.
std::string format_rfc3339(zorvane_types_core::UtcDateTime utc, std::int32_t utc_offset_seconds);

}  // namespace alert_feed
