// KeyReader: reads the terminal asynchronously and queues decoded keys.
//
// A task of its own keeps one read outstanding at all times and queues every
// key decoded from what arrives; the event loop takes keys from the queue.
// The loop therefore never cancels a read, and no byte that arrived is lost.
// A read that ends in a lone ESC queues the Escape key only when no byte
// follows within keys::ESCAPE_WAIT_MS, so an escape sequence split across
// reads (an arrow key over ssh) is decoded whole and never quits.
// The task ends at the end of the input, on a read error that is not
// transient, or on stop().
//
// The reader opens the terminal afresh (/proc/self/fd/N) instead of sharing
// descriptor N: Asio switches the descriptor it reads to non-blocking mode,
// which on a shared open file would also make standard output non-blocking.
// When the terminal cannot be reopened it falls back to a duplicate of N and
// restores N's flags when it stops.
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

  std::optional<keys::KeyEvent> try_take_key() override;
  boost::asio::awaitable<void> key_ready() override;

  struct State;  // shared with the reading task

 private:
  explicit KeyReader(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace alert_monitor_tui::event_loop
