// LineWriter: whole lines to a reader that may stall or go away (the JSON
// lines of --output jsonl on standard output).
//
// A script at the other end of a pipe reads when it likes. The writer never
// waits in write(2) on the event loop: what the reader does not take at once
// waits in a bounded buffer and is written as soon as the descriptor is
// writable again. A line that does not fit into the buffer is dropped whole
// (never cut) and counted, with a WARN at most once per warn_interval that
// says how many were dropped so far; the alerts keep being received.
//
// When the reader has gone (EPIPE; SIGPIPE must be ignored) or a write
// fails otherwise, the writer ends: `on_end` is called once, from inside
// write_line or from the completion of a wait, and later lines are dropped
// silently.
//
// Thread safety: not thread-safe. Calls and the completions of its waits run
// on one thread (the executor's).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace alert_monitor_tui::pipe_output {

// Bytes of lines waiting for the reader before lines are dropped: some
// thousands of alerts, far more than a burst of a live feed.
inline constexpr std::size_t MAX_PENDING_BYTES = 4 * 1024 * 1024;

enum class WriteEnd {
  ReaderGone,  // EPIPE: the reader closed its end, an orderly stop
  Failed,      // any other error (a full disk, EIO)
};

struct LineWriterSettings {
  std::size_t max_pending_bytes = MAX_PENDING_BYTES;
  std::chrono::milliseconds warn_interval{1000};
};

class LineWriter {
 public:
  // How the writer ended and, for Failed, the operating system's error text.
  using EndHandler = std::function<void(WriteEnd end, const std::string& error)>;

  // Writes to `fd`. With `owned` the descriptor is the writer's (closed with
  // it) and must be non-blocking; waits for writability complete on
  // `executor`. Without, `fd` is written as it is, for a descriptor whose
  // writes do not stall (a regular file); what it refuses waits for the
  // next line or for drain.
  LineWriter(boost::asio::any_io_executor executor, int fd, bool owned, EndHandler on_end,
             LineWriterSettings settings = {});
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` (ending in a line feed) or queues it; drops it when the
  // buffer is full or the writer has ended.
  void write_line(std::string_view line);

  // Writes what waits, blocking; gives up once the reader has taken nothing
  // for `limit`. True when everything was written.
  bool drain(std::chrono::milliseconds limit);

  bool ended() const noexcept;
  std::uint64_t dropped() const noexcept;      // lines dropped for a full buffer
  std::size_t pending_bytes() const noexcept;  // accepted, not yet written

  struct State;  // shared with the wait in progress

 private:
  std::shared_ptr<State> state_;
};

// A writer on standard output: a non-blocking descriptor of its own for a
// terminal or pipe (display::open_nonblocking_output), else standard output
// as it is.
std::unique_ptr<LineWriter> standard_output_writer(boost::asio::any_io_executor executor,
                                                   LineWriter::EndHandler on_end);

}  // namespace alert_monitor_tui::pipe_output
