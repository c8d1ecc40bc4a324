// MessageRecorder: appends every received message to a recording, off the
// alert path.
//
// The source hands each message to on_message, which only copies it into a
// bounded queue; a writer thread of the recorder's own formats the lines
// (record_line.h) and appends them. A disk that stalls never holds up the
// alerts: once the queue holds max_queued_bytes, further messages are dropped
// and counted, with a WARN at most once per warn_interval that says how many
// were dropped so far. When the file would grow past max_file_bytes (its size
// when opened included), recording stops for good with one WARN; so it does
// after a failed write. A line is always appended whole: a write that fails
// part-way is cut back to the last whole line.
//
// Thread safety: on_message may be called from one thread at a time, also
// while stop runs; stop from one thread; the counters from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "alert_monitor_core/error.h"
#include "alert_monitor_core/message_tap.h"

namespace alert_monitor_tui::recording {

// A recording stops once it would grow past this size: a forgotten recorder
// must not fill the disk.
inline constexpr std::uint64_t MAX_RECORD_FILE_BYTES = 256ull * 1024 * 1024;
// Bytes waiting for the writer before messages are dropped (queued_cost of
// each message): a few seconds of a heavy feed.
inline constexpr std::size_t MAX_QUEUED_BYTES = 16 * 1024 * 1024;

// What one queued message of `body_bytes` counts toward max_queued_bytes: its
// body and the entry that holds it, so that a flood of empty messages is
// bounded too.
std::size_t queued_cost(std::size_t body_bytes) noexcept;

// Where the writer appends lines.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Appends `lines` (whole lines) and returns true, or returns false with
  // `error` set when the write failed. May block.
  virtual bool append(std::string_view lines, std::string& error) = 0;
};

struct RecorderSettings {
  std::string shown_name;                // the file as log lines name it (escaped)
  std::uint64_t initial_file_bytes = 0;  // the file's size when opened
  std::uint64_t max_file_bytes = MAX_RECORD_FILE_BYTES;
  std::size_t max_queued_bytes = MAX_QUEUED_BYTES;
  std::chrono::milliseconds warn_interval{1000};
};

class MessageRecorder final : public alert_monitor_core::MessageTap {
 public:
  // Starts the writer thread, which owns `sink` until it ends.
  MessageRecorder(std::unique_ptr<RecordSink> sink, RecorderSettings settings);
  // As stop(STOP_WAIT).
  ~MessageRecorder() override;
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  // Queues the message with the current time, or drops it (queue full,
  // recording stopped). Never blocks on the writer or the disk.
  void on_message(alert_monitor_core::MessageOrigin origin,
                  std::string_view body) noexcept override;

  // Lets the writer append what is queued, then ends it; waits at most
  // `wait` (a stalled disk must not hold up the exit: the writer is then
  // left to finish on its own). Messages that arrive afterwards are dropped
  // silently. Idempotent.
  void stop(std::chrono::milliseconds wait);

  std::uint64_t written() const noexcept;  // lines appended
  std::uint64_t dropped() const noexcept;  // messages dropped for a full queue

  static constexpr std::chrono::milliseconds STOP_WAIT{1000};

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread writer_;
};

// Opens `path` as open_private_append_file does (created 0600) and starts a
// recorder on it. Fails with "Failed to open record file {path}" around the
// reason.
alert_monitor_core::Result<std::shared_ptr<MessageRecorder>> start_recording(
    const std::filesystem::path& path);

}  // namespace alert_monitor_tui::recording
