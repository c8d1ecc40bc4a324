// KeyReader: reads the terminal asynchronously and queues decoded keys.
//
// A task of its own keeps one read outstanding at all times and queues every
// key decoded from what arrives; the event loop takes keys from the queue.
// The loop therefore never cancels a read, and no byte that arrived is lost.
// A read that ends inside a sequence (a lone ESC, ESC [, half a character)
// queues what it holds only when no byte follows within
// keys::ESCAPE_WAIT_MS, so a sequence split across reads (an arrow key over
// ssh) is decoded whole, never quits and never swallows the next key.
// The task ends at the end of the input, on a read error that is not
// transient, or on stop().
//
// The reader opens the terminal afresh (/proc/self/fd/N), or duplicates N
// when it cannot, and never switches it to non-blocking mode: it waits until
// the descriptor is readable and then reads only what is there. A
// duplicate shares its open file with the shell, whose standard input must
// stay blocking (a non-blocking one makes the shell's next `cat` fail with
// "Resource temporarily unavailable" after Ctrl+Z).
//
// Thread safety: start, stop and the KeySource calls belong to one task;
// the reading task runs on its own strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "alert_monitor_core/error.h"
#include "alert_monitor_tui/event_loop.h"

namespace alert_monitor_tui::event_loop {

class KeyReader final : public KeySource {
 public:
  // Starts reading `fd` (not owned). Fails when no descriptor for it can be
  // opened or Asio refuses it (a regular file, for instance).
  static alert_monitor_core::Result<std::unique_ptr<KeyReader>> start(
      boost::asio::any_io_executor executor, int fd);

  // Stops reading; keys already queued stay available.
  ~KeyReader() override;
  void stop();

  // Drops the keys queued so far: those typed before a stop (a second
  // Ctrl+Z among them) are not acted on after it.
  void discard_queued();

  std::optional<keys::KeyEvent> try_take_key() override;
  boost::asio::awaitable<void> key_ready() override;

  struct State;  // shared with the reading task

 private:
  explicit KeyReader(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace alert_monitor_tui::event_loop
