// The line a recording holds for one received message.
//
//   {"received":"2026-12-17T16:30:01.123Z","source":"amqp","message":{...}}
//
// "received" is the arrival time in UTC with milliseconds; "source" is
// "amqp" or "websocket". A body that is a JSON object is embedded as the
// value of "message" with the whitespace between its tokens removed (so it
// stays on one line) and every other byte kept. Any other body (not JSON, a
// JSON value that is not an object, invalid UTF-8) is embedded as a JSON
// string holding its text, control characters escaped and each invalid UTF-8
// piece replaced by U+FFFD: the line is valid JSON on one line whatever the
// body holds.
//
// Thread safety: pure function.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "alert_monitor_core/message_tap.h"

namespace alert_monitor_core::recording {

// The line for `body`, its line feed included.
std::string record_line(std::chrono::system_clock::time_point received, MessageOrigin origin,
                        std::string_view body);

}  // namespace alert_monitor_core::recording
