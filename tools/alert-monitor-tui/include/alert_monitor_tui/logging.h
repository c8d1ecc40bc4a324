// Logging: the one global logger, writing to an append-only file.
//
// Other modules log through spdlog's default logger (spdlog::info, warn,
// error). install_logger replaces that logger: with a file sink when the log
// file opens, otherwise with a logger whose level is off, so that nothing is
// logged anywhere and nothing is shown.
//
// Each record is one line: "2025-01-15T14:30:00.123456Z  INFO message" (UTC
// time with microseconds, the level right-aligned in five columns). With
// colour on, the time is dimmed and the level coloured with ANSI sequences.
// Each line is formatted whole and appended with a single write(2) under a
// lock, so lines of different threads never interleave. A message longer than
// MAX_RECORD_MESSAGE_BYTES is cut (call sites already cut the texts they
// quote; this bounds every record whatever its origin).
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "alert_monitor_tui/args.h"

namespace alert_monitor_tui::logging {

inline constexpr std::string_view LOG_PATH = "/tmp/alert-monitor.log";

// The most of one message a record writes; a longer message keeps its first
// bytes up to a character boundary, followed by "... (N bytes)".
inline constexpr std::size_t MAX_RECORD_MESSAGE_BYTES = 4096;

struct LogOptions {
  std::filesystem::path path{LOG_PATH};
  bool color = true;
};

// Colour is on unless NO_COLOR is set to a non-empty value.
bool color_wanted(const Environment& env);

// Installs the default logger at level INFO (fixed). The file is opened for
// appending and created with mode 0600 (owner only). A symbolic link, a
// file that is not a regular file, a file owned by another user or with more
// than one hard link (someone else could read what we write), or any open
// failure leaves the logger installed with level off. Returns whether the
// file was opened.
bool install_logger(const LogOptions& options);

// One record as the file receives it, line feed included. Control and bidi
// characters of `message` are escaped (text_escape::for_log; already escaped text
// stays as it is) and the message is cut to MAX_RECORD_MESSAGE_BYTES.
std::string format_record(std::chrono::system_clock::time_point time,
                          spdlog::level::level_enum level, std::string_view message, bool color);

}  // namespace alert_monitor_tui::logging
