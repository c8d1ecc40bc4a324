// Reading the recordings that `alert-monitor --record` writes.
//
// Each line is {"received":"<RFC 3339>","source":"amqp"|"websocket",
// "message":<object or string>}. The message is replayed as the body (or
// frame) the monitor received: an object as its JSON text, a string as its
// content (a body that was not a JSON object).
//
// Thread safety: pure functions, and a reader used by one thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert_monitor_core/message_tap.h"
#include "zorvane_types_core/datetime.h"

namespace alert_feed {

struct RecordedMessage {
  zorvane_types_core::UtcDateTime received{};
  alert_monitor_core::MessageOrigin origin = alert_monitor_core::MessageOrigin::Amqp;
  std::string body;
};

// The message of one recording line, or nothing with `error` saying why.
std::optional<RecordedMessage> parse_record_line(std::string_view line, std::string& error);

// The recorded messages of a file, line by line. Blank lines are passed
// over; a line that is not a recording line is skipped, counted and named in
// a WARN for the first few of them (a damaged file must not flood the
// output).
class RecordingReader {
 public:
  // False when the file cannot be opened.
  bool open(const std::string& path);

  // The next message; nothing at the end of the file or after a read error.
  std::optional<RecordedMessage> next();

  std::uint64_t skipped() const noexcept { return skipped_; }
  bool failed() const { return file_.bad(); }

 private:
  std::ifstream file_;
  std::uint64_t line_number_ = 0;
  std::uint64_t skipped_ = 0;
};

// True when the first non-blank line of `path` is a recording line: the
// file is a recording, not a file of message bodies.
bool is_recording(const std::string& path);

// When each message is due, from the start of the replay: the gaps between
// the "received" times (a time that goes backwards counts as no gap), or
// 1/rate apart when a rate is given (a rate of 0: all due at once).
class ReplayClock {
 public:
  explicit ReplayClock(std::optional<double> rate) : rate_(rate) {}
  std::chrono::nanoseconds due(const RecordedMessage& message);

 private:
  std::optional<double> rate_;
  std::optional<zorvane_types_core::UtcDateTime> first_;
  std::chrono::nanoseconds last_{0};
  std::uint64_t count_ = 0;
};

}  // namespace alert_feed
