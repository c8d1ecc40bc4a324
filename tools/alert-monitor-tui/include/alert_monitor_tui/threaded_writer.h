// ThreadedWriter: the box's way to a terminal that can only be written
// blocking.
//
// When the terminal cannot be opened afresh (no /proc, or no permission on
// it after `su`), the only descriptor is the one shared with the shell, whose
// flags must not change (it must stay blocking). A small thread of its own
// then does the blocking writes, so the event loop never waits for the
// terminal. The hand-off keeps TerminalWriter's rules: at most one frame
// waits, a frame not yet started is replaced by a newer one (keeping its
// bell and the other signals at its head, terminal_signals.h), a frame
// started is completed, plain writes keep their order.
//
// Thread safety: write, write_frame, drain and drop_unstarted_frames from one
// thread; the writing thread is internal.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "alert_monitor_tui/terminal_output.h"

namespace alert_monitor_tui::display {

class ThreadedWriter final : public TerminalOutput {
 public:
  // Writes to `fd` (blocking; not owned, never closed).
  explicit ThreadedWriter(int fd);
  // Stops the thread; one still blocked in a write is left to end with the
  // process instead of being waited for.
  ~ThreadedWriter() override;

  ThreadedWriter(const ThreadedWriter&) = delete;
  ThreadedWriter& operator=(const ThreadedWriter&) = delete;

  void write(std::string_view bytes) noexcept override;
  void write_frame(std::string_view frame, FrameStart start) noexcept override;
  void flush() noexcept override {}

  // Waits while the terminal keeps taking bytes until everything is
  // written; gives up once it has taken nothing for `limit` and drops what
  // is left. True when everything was written.
  bool drain(std::chrono::milliseconds limit) noexcept;

  // Drops the frames that have not started.
  void drop_unstarted_frames() noexcept;

  // Bytes accepted but not yet written (the segment in progress included).
  std::size_t pending_bytes() const noexcept;

  struct State;  // shared with the writing thread

 private:
  std::shared_ptr<State> state_;
};

}  // namespace alert_monitor_tui::display
