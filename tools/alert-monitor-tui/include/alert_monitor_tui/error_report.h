// The report written to standard error when start-up fails.
#pragma once

#include <string>

#include "alert_monitor_core/error.h"

namespace alert_monitor_tui {

// "Error: {outermost message}\n", then, when the error has causes, an empty
// line, "Caused by:" and the causes from outer to inner, one per line: a
// single cause indented by four spaces; several numbered from 0, the number
// right-aligned in five columns and followed by ": ". Further lines of a
// multi-line cause are indented to the cause's text. Control and bidi
// characters of every message are escaped
// (text_escape::append_for_error_report).
std::string error_report(const alert_monitor_core::Error& error);

}  // namespace alert_monitor_tui
