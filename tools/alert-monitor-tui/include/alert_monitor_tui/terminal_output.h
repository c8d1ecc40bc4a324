// TerminalOutput: where the display's bytes go.
//
// The display writes whole frames through this small interface, so tests can
// capture the exact bytes and benchmarks can aim at /dev/null. Writing never
// fails loudly: the screen is best effort, and a broken terminal must not
// stop the program.
#pragma once

#include <string_view>

namespace alert_monitor_tui::display {

// How a frame places itself: in place over the box already on screen (it
// starts by moving the cursor up over it), or afresh (it erases the screen,
// or reserves new lines, before drawing the box).
enum class FrameStart { InPlace, Afresh };

// Thread safety: an implementation need not be thread-safe; the display is
// its only user.
class TerminalOutput {
 public:
  virtual ~TerminalOutput() = default;

  // Delivers `bytes` in order, or drops what cannot be delivered.
  virtual void write(std::string_view bytes) noexcept = 0;

  // Delivers one whole frame of the box. An output that cannot deliver at
  // once may replace a frame that has not started with a later one: an
  // in-place frame replaces an in-place frame; an afresh frame replaces
  // every frame not yet started. The bell and the other signals at the head
  // of a replaced frame (terminal_signals.h) are kept. The default delivers every frame, as write
  // does.
  virtual void write_frame(std::string_view frame, FrameStart start) noexcept {
    (void)start;
    write(frame);
  }

  // Pushes out anything buffered. Errors are ignored.
  virtual void flush() noexcept = 0;
};

// Writes straight to a file descriptor with write(2); there is no buffer, so
// flush does nothing. Anyone else writing to the same descriptor through
// stdio must flush before the display writes.
//
// write() retries after EINTR and continues after a partial write. On EAGAIN
// (a descriptor that shares a non-blocking open file, as a terminal whose
// input side an event loop reads does) it waits for the descriptor to become
// writable, up to one second per stall, so a frame is not torn apart by a
// slow terminal; after that, and on any other error, the rest of the bytes
// are dropped.
class FdOutput final : public TerminalOutput {
 public:
  // Does not take ownership of `fd`.
  explicit FdOutput(int fd) noexcept : fd_(fd) {}

  void write(std::string_view bytes) noexcept override;
  void flush() noexcept override {}

 private:
  int fd_;
};

// The process's standard output and standard error (descriptors 1 and 2).
TerminalOutput& standard_output() noexcept;
TerminalOutput& standard_error() noexcept;

}  // namespace alert_monitor_tui::display
