#include "alert_monitor_tui/terminal_session.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>

#include "alert_monitor_tui/auto_wrap.h"
#include "alert_monitor_tui/job_control.h"
#include "alert_monitor_tui/key_reader.h"
#include "alert_monitor_tui/keys.h"
#include "alert_monitor_tui/last_resort.h"
#include "alert_monitor_tui/terminal.h"

namespace alert_monitor_tui::app {

using alert_monitor_core::Error;
using alert_monitor_core::Result;

TerminalOut::TerminalOut(const boost::asio::any_io_executor& executor, int fd,
                         int (*reopen)(int) noexcept)
    : fd_(fd), plain_(fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return;
  // A regular file never stalls: written as it is.
  if (!S_ISCHR(status.st_mode) && !S_ISFIFO(status.st_mode)) return;
  const int own = reopen(fd);
  if (own >= 0) {
    writer_.emplace(executor, own);
  } else {
    threaded_.emplace(fd);
  }
}

display::TerminalOutput& TerminalOut::output() {
  if (writer_) return *writer_;
  if (threaded_) return *threaded_;
  return plain_;
}

int TerminalOut::descriptor() {
  return writer_ ? writer_->descriptor() : fd_;
}

std::size_t TerminalOut::pending_bytes() const {
  if (writer_) return writer_->pending_bytes();
  if (threaded_) return threaded_->pending_bytes();
  return 0;
}

void TerminalOut::drop_unstarted_frames() {
  if (writer_) writer_->drop_unstarted_frames();
  if (threaded_) threaded_->drop_unstarted_frames();
}

void TerminalOut::drain() {
  if (writer_) writer_->drain(STOP_WAIT);
  if (threaded_) threaded_->drain(STOP_WAIT);
}

void TerminalOut::finish(std::string_view farewell) {
  const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
  drain();
  if (farewell.empty()) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  display::write_within(STDERR_FILENO, farewell, std::max(left, std::chrono::milliseconds(0)));
}

namespace {

// Reads standard input until `answers` cursor-position reports have come or
// LOCATE_WAIT has passed, and drops what it read; returns the reports read.
// Keys typed in that moment
// go with it, which beats a shell that finds "^[[12;1R" on its command line.
// The key reader has stopped or the process is about to stop, so nobody
// else reads meanwhile.
std::uint64_t drop_cursor_answers(std::uint64_t answers) {
  std::uint64_t read = 0;
  keys::KeyDecoder decoder;
  const auto deadline = std::chrono::steady_clock::now() + LOCATE_WAIT;
  std::array<char, 256> buffer;
  while (read < answers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & POLLIN) == 0) break;
    // Only what is there: standard input is blocking, and shared.
    int available = 0;
    if (::ioctl(STDIN_FILENO, FIONREAD, &available) != 0 || available <= 0) break;
    const ssize_t got =
        ::read(STDIN_FILENO, buffer.data(), std::min<std::size_t>(buffer.size(), available));
    if (got <= 0) break;
    for (const keys::KeyEvent& key :
         decoder.feed(std::span<const char>(buffer.data(), static_cast<std::size_t>(got)))) {
      if (key.code == keys::KeyCode::CursorPosition) ++read;
    }
  }
  return std::min(read, answers);
}

}  // namespace

struct TerminalSession::Parts {
  Parts(const boost::asio::any_io_executor& e, TerminalOut& o)
      : executor(e), out(o), locate_wait(e) {}

  boost::asio::any_io_executor executor;
  TerminalOut& out;
  std::optional<terminal::RawMode> raw_mode;
  std::unique_ptr<event_loop::KeyReader> keys;
  std::optional<terminal::AutoWrapOff> auto_wrap;
  std::unique_ptr<JobControl> job_control;
  SessionScreen screen;
  boost::asio::steady_timer locate_wait;
  bool left = false;

  // Answers to cursor queries still on their way are read before the
  // terminal is given back: the shell would take them for input.
  void drop_cursor_answers_in_flight() {
    if (!raw_mode || !screen.unanswered_queries) return;
    const std::uint64_t read = drop_cursor_answers(screen.unanswered_queries());
    if (read > 0 && screen.answers_dropped) screen.answers_dropped(read);
  }

  void wrap_off() {
    if (!auto_wrap) return;
    auto_wrap->resume();
    terminal::last_resort::arm_wrap(out.descriptor());
  }

  // The box goes and the terminal is as the shell expects it.
  void give_back() {
    locate_wait.cancel();
    drop_cursor_answers_in_flight();
    out.drop_unstarted_frames();
    if (screen.erase) screen.erase();
    if (auto_wrap) auto_wrap->pause();
    terminal::last_resort::disarm_wrap();
    out.drain();
    if (raw_mode) raw_mode->pause();
  }

  void take_again() {
    if (raw_mode) raw_mode->resume();
    wrap_off();
    if (screen.draw_below) screen.draw_below();
  }

  void stop_and_continue(bool whole_group) {
    if (!job_control || !job_control->may_stop()) return;
    give_back();
    job_control->stop_process(whole_group);
    // Keys typed before the stop (a second Ctrl+Z) are not for after it.
    if (keys) keys->discard_queued();
    take_again();
  }

  // SIGCONT. After a stop of ours the terminal was taken again already; a
  // SIGCONT to a running program, or after a stop nobody changed the
  // terminal's settings for, leaves the box where it is.
  void on_continue() {
    if (!raw_mode || !raw_mode->modes_changed()) return;
    if (!screen.locate) {
      take_again();
      return;
    }
    // Someone had the terminal; whether they wrote below the box only the
    // terminal can say.
    raw_mode->resume();
    wrap_off();
    screen.locate();
    locate_wait.expires_after(LOCATE_WAIT);
    locate_wait.async_wait([this](const boost::system::error_code& error) {
      if (!error && screen.give_up_locating) screen.give_up_locating();
    });
  }
};

TerminalSession::TerminalSession(const boost::asio::any_io_executor& executor, TerminalOut& out)
    : parts_(std::make_unique<Parts>(executor, out)) {
  terminal::last_resort::install();
}

TerminalSession::~TerminalSession() {
  leave({});
}

Result<void> TerminalSession::enter_raw_mode() {
  auto raw_mode = terminal::RawMode::enable(STDIN_FILENO);
  if (!raw_mode) return raw_mode.error();
  parts_->raw_mode.emplace(std::move(*raw_mode));
  return Result<void>();
}

void TerminalSession::restore_modes() {
  if (parts_->raw_mode) parts_->raw_mode->restore();
}

Result<event_loop::KeySource*> TerminalSession::start_keys() {
  auto keys = event_loop::KeyReader::start(parts_->executor, STDIN_FILENO);
  if (!keys) return keys.error();
  parts_->keys = std::move(*keys);
  return static_cast<event_loop::KeySource*>(parts_->keys.get());
}

void TerminalSession::start_drawing(SessionScreen screen) {
  Parts& p = *parts_;
  p.screen = std::move(screen);
  p.auto_wrap.emplace(p.out.output());
  terminal::last_resort::arm_wrap(p.out.descriptor());
  p.job_control =
      JobControl::start(p.executor, {.on_stop_request = [&p] { p.stop_and_continue(false); },
                                     .on_continue = [&p] { p.on_continue(); }});
}

void TerminalSession::suspend() {
  parts_->stop_and_continue(true);
}

void TerminalSession::stop_input() {
  Parts& p = *parts_;
  if (p.keys) p.keys->stop();
  if (p.job_control) p.job_control->stop();
}

void TerminalSession::leave(std::string_view farewell) {
  Parts& p = *parts_;
  if (p.left) return;
  p.left = true;
  stop_input();
  p.locate_wait.cancel();
  p.drop_cursor_answers_in_flight();
  p.out.drop_unstarted_frames();
  // The settings first: they take effect at once, whatever the terminal
  // does with the bytes below.
  if (p.raw_mode) p.raw_mode->restore();
  if (p.auto_wrap && p.screen.erase) p.screen.erase();
  if (p.auto_wrap) p.auto_wrap->restore();
  terminal::last_resort::disarm_wrap();
  p.out.finish(farewell);
}

}  // namespace alert_monitor_tui::app
