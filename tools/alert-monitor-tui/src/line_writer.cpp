/*
 * Writes lines to a descriptor without waiting for a slow reader: write_line() appends to a
 * bounded buffer and pump() writes what fits. On an owned descriptor, a full pipe starts one
 * asynchronous wait, whose handler pumps again; otherwise the rest stays until the next
 * write_line() or drain(). The first hard write error ends the writer for good. State has no lock,
 * so calls and completion handlers must not overlap.
 */
#include "alert_monitor_tui/line_writer.h"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>

#include "alert_monitor_core/log_throttle.h"
#include "alert_monitor_tui/terminal_writer.h"

namespace alert_monitor_tui::pipe_output {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct LineWriter::State {
  State(const asio::any_io_executor& executor, int fd_in, bool owned_in, EndHandler on_end_in,
        LineWriterSettings settings_in)
      : descriptor(executor),
        fd(fd_in),
        owned(owned_in),
        on_end(std::move(on_end_in)),
        settings(settings_in),
        drop_warnings(settings_in.warn_interval) {
    // A borrowed descriptor is never assigned to asio, so it is neither waited on asynchronously
    // nor closed here.
    if (!owned) return;
    boost::system::error_code error;
    descriptor.assign(fd, error);
    if (error) {
      ::close(fd);
      fd = -1;
      // Set directly, without end(): on_end is not called for this failure, and the caller learns
      // of it from ended().
      ended = true;
    }
  }

  asio::posix::stream_descriptor descriptor;  // holds `fd` when owned
  int fd;
  bool owned;
  EndHandler on_end;
  LineWriterSettings settings;
  alert_monitor_core::LogThrottle drop_warnings;

  std::string pending;  // bytes not yet written start at `offset`
  std::size_t offset = 0;
  bool waiting = false;  // a wait for writability is in progress
  bool ended = false;
  std::uint64_t dropped = 0;

  std::size_t waiting_bytes() const noexcept { return pending.size() - offset; }

  // Runs on_end at most once, after the buffer is emptied, so the handler already sees ended()
  // true and no pending bytes. Bytes discarded here do not count in `dropped`.
  void end(WriteEnd how, const std::string& error) {
    if (ended) return;
    ended = true;
    pending.clear();
    offset = 0;
    if (on_end) on_end(how, error);
  }

  enum class Outcome { Done, WouldBlock, Ended };

  // Writes as much as the descriptor takes now.
  Outcome write_now() {
    while (offset < pending.size()) {
      const ssize_t n = ::write(fd, pending.data() + offset, pending.size() - offset);
      if (n >= 0) {
        offset += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Keep the buffer from growing by what was written already.
        if (offset > pending.size() / 2) {
          pending.erase(0, offset);
          offset = 0;
        }
        return Outcome::WouldBlock;
      }
      const int error = errno;
      end(error == EPIPE ? WriteEnd::ReaderGone : WriteEnd::Failed, std::strerror(error));
      return Outcome::Ended;
    }
    pending.clear();
    offset = 0;
    return Outcome::Done;
  }

  // The handler holds `self`, so the State outlives the LineWriter while a wait is in progress.
  // `waiting` keeps it to one wait at a time; lines added meanwhile just join the buffer.
  void pump(const std::shared_ptr<State>& self) {
    if (ended || waiting) return;
    if (write_now() != Outcome::WouldBlock || !owned) return;
    waiting = true;
    descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                          [self](const boost::system::error_code& error) {
                            self->waiting = false;
                            if (error) return;  // cancelled: the writer is gone
                            self->pump(self);
                          });
  }
};

LineWriter::LineWriter(asio::any_io_executor executor, int fd, bool owned, EndHandler on_end,
                       LineWriterSettings settings)
    : state_(std::make_shared<State>(executor, fd, owned, std::move(on_end), settings)) {}

LineWriter::~LineWriter() {
  State& s = *state_;
  // The State may live on until the cancelled wait's handler has run, and must not call back into
  // an owner that is gone. Bytes still pending are lost unless drain() ran before.
  s.on_end = nullptr;
  if (!s.owned) return;
  boost::system::error_code ignored;
  s.descriptor.cancel(ignored);
  s.descriptor.close(ignored);
}

void LineWriter::write_line(std::string_view line) {
  State& s = *state_;
  if (s.ended) return;
  // A line is taken whole or dropped whole, so the output never holds part of a refused one. With
  // a limit of 100 and 90 bytes waiting, a line of 10 fits and one of 11 is dropped.
  if (s.waiting_bytes() + line.size() > s.settings.max_pending_bytes) {
    ++s.dropped;
    if (s.drop_warnings.admit()) {
      spdlog::warn("Output is behind: {} alert(s) dropped so far, its reader is not keeping up",
                   s.dropped);
    }
    return;
  }
  s.pending.append(line);
  s.pump(state_);
}

// Blocks the calling thread until the buffer is empty. `limit` bounds the time without progress,
// not the total: each round that writes something sets a new deadline. Returns false if bytes
// remain or the writer has ended.
bool LineWriter::drain(std::chrono::milliseconds limit) {
  State& s = *state_;
  auto deadline = Clock::now() + limit;
  while (!s.ended && s.waiting_bytes() > 0) {
    const std::size_t before = s.waiting_bytes();
    if (s.write_now() != State::Outcome::WouldBlock) break;
    if (s.waiting_bytes() < before) deadline = Clock::now() + limit;
    // Rounded up, so that a remaining 0.4 ms still gives a 1 ms poll instead of counting as
    // expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{s.fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
  }
  return !s.ended && s.waiting_bytes() == 0;
}

bool LineWriter::ended() const noexcept {
  return state_->ended;
}

std::uint64_t LineWriter::dropped() const noexcept {
  return state_->dropped;
}

std::size_t LineWriter::pending_bytes() const noexcept {
  return state_->waiting_bytes();
}

std::unique_ptr<LineWriter> standard_output_writer(asio::any_io_executor executor,
                                                   LineWriter::EndHandler on_end) {
  const int own = display::open_nonblocking_output(STDOUT_FILENO);
  // With a descriptor of its own the writer can wait for room asynchronously and close it at the
  // end; the fallback below borrows standard output and leaves it open.
  if (own >= 0) return std::make_unique<LineWriter>(executor, own, true, std::move(on_end));
  return std::make_unique<LineWriter>(executor, STDOUT_FILENO, false, std::move(on_end));
}

}  // namespace alert_monitor_tui::pipe_output
