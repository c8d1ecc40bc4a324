// TerminalWriter: the box's way to a terminal that may stop reading.
//
// A terminal is a slow, fallible peer: over ssh its reader can stall for
// seconds, and a blocking write would then stop the whole program (alerts
// would stay unacknowledged until the broker expires them). The writer owns
// a non-blocking descriptor of its own and never waits in write(2): what the
// terminal does not take at once is written from the event loop as soon as
// the descriptor becomes writable.
//
// While the terminal takes nothing, at most one frame waits: a frame that has
// not started is replaced by a newer one (keeping its bell and the other
// signals at its head, terminal_signals.h), while a frame
// that has started is always completed first, so the screen is never torn.
// Plain writes (mode switches, the reserved lines, the erasing at exit) are
// kept in order and never dropped. Memory therefore stays bounded however
// long the terminal stalls.
//
// Thread safety: not thread-safe. The writes and the completions of its
// waits run on one thread (the executor's).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "alert_monitor_tui/terminal_output.h"

namespace alert_monitor_tui::display {

class TerminalWriter final : public TerminalOutput {
 public:
  // Writes to `fd`, which the writer owns and closes; `fd` must be in
  // non-blocking mode. Waits for writability complete on `executor`.
  TerminalWriter(boost::asio::any_io_executor executor, int fd);
  ~TerminalWriter() override;

  TerminalWriter(const TerminalWriter&) = delete;
  TerminalWriter& operator=(const TerminalWriter&) = delete;

  void write(std::string_view bytes) noexcept override;
  void write_frame(std::string_view frame, FrameStart start) noexcept override;
  void flush() noexcept override {}

  // Writes what is waiting, blocking; gives up once the terminal has taken
  // nothing for `limit`, and drops whatever is left then (the screen is best
  // effort; exit and suspend must not hang on a stalled terminal). Returns
  // true when everything was written.
  bool drain(std::chrono::milliseconds limit) noexcept;

  // Drops the frames that have not started (a frame begun is still
  // completed): before the box is erased, drawing them would only cost time.
  void drop_unstarted_frames() noexcept;

  // The descriptor written to; -1 once closed.
  int descriptor() const noexcept;

  // Bytes accepted but not yet written (the frame in progress included).
  std::size_t pending_bytes() const noexcept;

  struct State;  // shared with the wait in progress

 private:
  std::shared_ptr<State> state_;
};

// A non-blocking descriptor of our own for the terminal or pipe behind `fd`
// (its own open file, so `fd` itself keeps blocking for everybody else), or
// -1 when there is none: `fd` is a regular file, a socket, or closed. Writes
// to a regular file do not stall, so a plain FdOutput serves those.
int open_nonblocking_output(int fd) noexcept;

// Writes `bytes` to `fd`, waiting at most `limit` for a terminal or pipe
// that does not read; what is left then is dropped. For the few lines
// written after the box is gone ("Alert Monitor stopped").
void write_within(int fd, std::string_view bytes, std::chrono::milliseconds limit) noexcept;

}  // namespace alert_monitor_tui::display
