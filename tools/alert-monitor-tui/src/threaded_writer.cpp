#include "alert_monitor_tui/threaded_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "alert_monitor_tui/terminal_signals.h"

namespace alert_monitor_tui::display {

namespace {

enum class Kind { Plain, InPlaceFrame, AfreshFrame };

struct Segment {
  Kind kind;
  std::string bytes;
};

bool is_frame(const Segment& segment) noexcept {
  return segment.kind != Kind::Plain;
}

// Bytes per write(2): progress shows between them, so a slow terminal that
// still reads counts as taking bytes.
constexpr std::size_t CHUNK = 4096;

}  // namespace

struct ThreadedWriter::State {
  explicit State(int f) : fd(f) {}

  const int fd;
  mutable std::mutex mutex;
  std::condition_variable changed;  // a segment queued, progress, or stop
  std::deque<Segment> queue;        // guarded by `mutex`: accepted, not started
  std::size_t in_progress = 0;      // guarded: bytes of the started segment left
  std::uint64_t progress = 0;       // guarded: bytes written so far
  bool failed = false;              // guarded: the terminal is gone
  bool stopping = false;            // guarded

  bool idle() const { return queue.empty() && in_progress == 0; }

  // The thread's loop: takes the oldest segment and writes it whole.
  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) return;
      std::string bytes = std::move(queue.front().bytes);
      queue.pop_front();
      in_progress = bytes.size();
      std::string_view left(bytes);
      while (!left.empty()) {
        lock.unlock();
        const ssize_t n = ::write(fd, left.data(), std::min(left.size(), CHUNK));
        const int error = errno;
        lock.lock();
        if (stopping) return;
        if (n < 0 && error == EINTR) continue;
        if (n <= 0) {
          // A closed terminal (EIO), a pipe with no reader: nothing more.
          failed = true;
          queue.clear();
          in_progress = 0;
          changed.notify_all();
          return;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
        in_progress = left.size();
        progress += static_cast<std::uint64_t>(n);
        changed.notify_all();
      }
    }
  }
};

ThreadedWriter::ThreadedWriter(int fd) : state_(std::make_shared<State>(fd)) {
  std::thread([state = state_] { state->run(); }).detach();
}

ThreadedWriter::~ThreadedWriter() {
  // Detached from the start: a thread blocked in write(2) on a terminal that
  // never reads again cannot be joined. It holds the state it uses.
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->queue.clear();
  state_->changed.notify_all();
}

void ThreadedWriter::write(std::string_view bytes) noexcept {
  if (bytes.empty()) return;
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.failed) return;
  try {
    if (!s.queue.empty() && s.queue.back().kind == Kind::Plain) {
      s.queue.back().bytes.append(bytes);
    } else {
      s.queue.push_back({Kind::Plain, std::string(bytes)});
    }
  } catch (...) {
    return;  // out of memory: the screen is best effort
  }
  s.changed.notify_all();
}

void ThreadedWriter::write_frame(std::string_view frame, FrameStart start) noexcept {
  if (frame.empty()) return;
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.failed) return;
  // The bell and the other signals at the head of a replaced frame go out
  // with the frame that replaces it (terminal_signals.h).
  CarriedSignals carried;
  const Kind kind = start == FrameStart::Afresh ? Kind::AfreshFrame : Kind::InPlaceFrame;
  if (kind == Kind::InPlaceFrame) {
    if (!s.queue.empty() && s.queue.back().kind == Kind::InPlaceFrame) {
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
  s.changed.notify_all();
}

bool ThreadedWriter::drain(std::chrono::milliseconds limit) noexcept {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  while (!s.idle() && !s.failed) {
    const std::uint64_t before = s.progress;
    if (!s.changed.wait_for(lock, limit,
                            [&] { return s.idle() || s.failed || s.progress != before; })) {
      s.queue.clear();  // the started segment is the thread's: it may still end
      return false;
    }
  }
  return s.idle();
}

void ThreadedWriter::drop_unstarted_frames() noexcept {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  std::erase_if(s.queue, [](const Segment& segment) { return is_frame(segment); });
}

std::size_t ThreadedWriter::pending_bytes() const noexcept {
  const State& s = *state_;
  std::lock_guard lock(s.mutex);
  std::size_t total = s.in_progress;
  for (const auto& segment : s.queue) total += segment.bytes.size();
  return total;
}

}  // namespace alert_monitor_tui::display
