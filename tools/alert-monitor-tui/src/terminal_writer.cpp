#include "alert_monitor_tui/terminal_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <deque>
#include <string>

#include "alert_monitor_tui/terminal_signals.h"

namespace alert_monitor_tui::display {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

enum class SegmentKind { Plain, InPlaceFrame, AfreshFrame };

struct Segment {
  SegmentKind kind;
  std::string bytes;
};

bool is_frame(const Segment& segment) noexcept {
  return segment.kind != SegmentKind::Plain;
}

enum class WriteOutcome { Progress, WouldBlock, Failed };

// One write(2) of `bytes`; `written` says how much it took.
WriteOutcome write_some(int fd, std::string_view bytes, std::size_t& written) noexcept {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      written = static_cast<std::size_t>(n);
      return WriteOutcome::Progress;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteOutcome::WouldBlock;
    return WriteOutcome::Failed;  // a closed terminal (EIO), a pipe with no reader
  }
}

// Waits until `fd` is writable or `deadline` has passed; false on timeout or
// error.
bool wait_writable_until(int fd, Clock::time_point deadline) noexcept {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0) return (p.revents & (POLLERR | POLLNVAL | POLLHUP)) == 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

struct TerminalWriter::State {
  State(const asio::any_io_executor& executor, int fd) : descriptor(executor) {
    boost::system::error_code ignored;
    descriptor.assign(fd, ignored);
    if (ignored) ::close(fd);  // never assigned: nothing will be written
  }

  int fd() { return descriptor.is_open() ? descriptor.native_handle() : -1; }

  // Drops everything not yet written; later writes are dropped too when
  // `for_good`.
  void drop_all(bool for_good) {
    queue.clear();
    current.clear();
    offset = 0;
    if (for_good) failed = true;
  }

  // Writes as much as the descriptor takes now. When it takes no more,
  // arranges to continue once it is writable again.
  void pump(const std::shared_ptr<State>& self) {
    const int out = fd();
    if (out < 0) {
      drop_all(true);
      return;
    }
    for (;;) {
      if (offset == current.size()) {
        current.clear();
        offset = 0;
        if (queue.empty()) return;
      }
      // A segment counts as started, and can no longer be replaced, only
      // once some of it has been written.
      const bool starting = current.empty();
      const std::string_view bytes = starting ? std::string_view(queue.front().bytes)
                                              : std::string_view(current).substr(offset);
      std::size_t written = 0;
      switch (write_some(out, bytes, written)) {
        case WriteOutcome::Progress:
          if (starting) {
            current.swap(queue.front().bytes);
            queue.pop_front();
          }
          offset += written;
          break;
        case WriteOutcome::WouldBlock:
          wait_for_writable(self);
          return;
        case WriteOutcome::Failed:
          drop_all(true);
          return;
      }
    }
  }

  void wait_for_writable(const std::shared_ptr<State>& self) {
    if (waiting) return;
    waiting = true;
    descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                          [self](const boost::system::error_code& error) {
                            self->waiting = false;
                            if (error || self->closed) return;
                            self->pump(self);
                          });
  }

  bool idle() const noexcept { return offset == current.size() && queue.empty(); }

  asio::posix::stream_descriptor descriptor;
  std::deque<Segment> queue;  // accepted, not started
  std::string current;        // started: always completed before the next
  std::size_t offset = 0;     // bytes of `current` already written
  bool waiting = false;       // an async_wait is outstanding
  bool failed = false;        // the terminal is gone: drop everything
  bool closed = false;        // the writer is gone
};

TerminalWriter::TerminalWriter(asio::any_io_executor executor, int fd)
    : state_(std::make_shared<State>(executor, fd)) {}

TerminalWriter::~TerminalWriter() {
  state_->closed = true;
  state_->drop_all(true);
  boost::system::error_code ignored;
  state_->descriptor.close(ignored);  // a pending wait completes as aborted
}

void TerminalWriter::write(std::string_view bytes) noexcept {
  State& s = *state_;
  if (s.failed || bytes.empty()) return;
  try {
    if (!s.queue.empty() && s.queue.back().kind == SegmentKind::Plain) {
      s.queue.back().bytes.append(bytes);
    } else {
      s.queue.push_back({SegmentKind::Plain, std::string(bytes)});
    }
  } catch (...) {
    return;  // out of memory: the screen is best effort
  }
  s.pump(state_);
}

void TerminalWriter::write_frame(std::string_view frame, FrameStart start) noexcept {
  State& s = *state_;
  if (s.failed || frame.empty()) return;

  // The common case, a terminal that keeps up: straight from the caller's
  // buffer, nothing copied.
  if (s.idle() && !s.waiting) {
    const int out = s.fd();
    bool started = false;
    while (out >= 0 && !frame.empty()) {
      std::size_t written = 0;
      const WriteOutcome outcome = write_some(out, frame, written);
      if (outcome == WriteOutcome::Failed) {
        s.drop_all(true);
        return;
      }
      if (outcome == WriteOutcome::WouldBlock) break;
      started = started || written > 0;
      frame.remove_prefix(written);
    }
    if (frame.empty()) return;
    if (started) {
      // Begun, so it is completed before anything else.
      try {
        s.current.assign(frame);
      } catch (...) {
        s.drop_all(false);
        return;
      }
      s.offset = 0;
      s.wait_for_writable(state_);
      return;
    }
    // Not begun: queued below, where a later frame may still replace it.
  }

  // The bell and the other signals at the head of a replaced frame go out
  // with the frame that replaces it (terminal_signals.h).
  CarriedSignals carried;
  const SegmentKind kind =
      start == FrameStart::Afresh ? SegmentKind::AfreshFrame : SegmentKind::InPlaceFrame;
  if (kind == SegmentKind::InPlaceFrame) {
    if (!s.queue.empty() && s.queue.back().kind == SegmentKind::InPlaceFrame) {
      carried.keep_head_of(s.queue.back().bytes);
      s.queue.pop_back();
    }
  } else {
    // The screen is drawn from scratch: no frame before it matters.
    for (auto it = s.queue.begin(); it != s.queue.end();) {
      if (is_frame(*it)) {
        carried.keep_head_of(it->bytes);
        it = s.queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  try {
    std::string bytes = carried.ahead_of(frame);
    s.queue.push_back({kind, std::move(bytes)});
  } catch (...) {
    return;
  }
  s.pump(state_);
}

bool TerminalWriter::drain(std::chrono::milliseconds limit) noexcept {
  State& s = *state_;
  const int out = s.fd();
  // pump writes what the terminal takes now; between its rounds this waits,
  // blocking, for the terminal to take more. What is left is bounded (one
  // frame and a few plain writes), so a terminal that keeps taking bytes,
  // however slowly, gets all of it: cutting a frame mid-escape would leave
  // the terminal in a state the shell does not expect.
  for (;;) {
    s.pump(state_);
    if (s.idle() || s.failed || out < 0) break;
    if (!wait_writable_until(out, Clock::now() + limit)) break;
  }
  const bool done = s.idle();
  if (!done) s.drop_all(false);
  return done;
}

void TerminalWriter::drop_unstarted_frames() noexcept {
  State& s = *state_;
  std::erase_if(s.queue, [](const Segment& segment) { return is_frame(segment); });
}

int TerminalWriter::descriptor() const noexcept {
  return state_->fd();
}

std::size_t TerminalWriter::pending_bytes() const noexcept {
  const State& s = *state_;
  std::size_t total = s.current.size() - s.offset;
  for (const auto& segment : s.queue) total += segment.bytes.size();
  return total;
}

int open_nonblocking_output(int fd) noexcept {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return -1;
  if (!S_ISCHR(status.st_mode) && !S_ISFIFO(status.st_mode)) return -1;
  // A fresh open of the same terminal or pipe: O_NONBLOCK then belongs to
  // our open file alone, not to the one the shell and other programs share.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void write_within(int fd, std::string_view bytes, std::chrono::milliseconds limit) noexcept {
  const int own = open_nonblocking_output(fd);
  const int out = own >= 0 ? own : fd;
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    std::size_t written = 0;
    // Without a descriptor of our own `fd` may be blocking: only once poll
    // says it is writable, and one byte at a time, which a writable terminal
    // or pipe always takes without blocking.
    if (own < 0 && !wait_writable_until(out, deadline)) break;
    const WriteOutcome outcome = write_some(out, own >= 0 ? bytes : bytes.substr(0, 1), written);
    if (outcome == WriteOutcome::Progress) {
      bytes.remove_prefix(written);
    } else if (outcome == WriteOutcome::Failed || !wait_writable_until(out, deadline)) {
      break;
    }
  }
  if (own >= 0) ::close(own);
}

}  // namespace alert_monitor_tui::display
