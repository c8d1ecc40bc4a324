#include "alert_monitor_tui/message_recorder.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "alert_monitor_core/log_throttle.h"
#include "alert_monitor_core/record_line.h"
#include "alert_monitor_core/text_escape.h"
#include "alert_monitor_tui/private_file.h"

namespace alert_monitor_tui::recording {

namespace {

using alert_monitor_core::Error;
using alert_monitor_core::MessageOrigin;
using alert_monitor_core::Result;

// Appends to a descriptor opened for appending, retrying short writes. A
// write that fails part-way (a full disk) is cut back to the last whole
// line, so that the file stays one JSON object per line and a later
// recording's lines are not glued to a torn one.
class FileSink final : public RecordSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }

  bool append(std::string_view lines, std::string& error) override {
    struct stat status {};
    const bool start_known = ::fstat(fd_, &status) == 0;
    std::size_t done = 0;
    while (done < lines.size()) {
      const ssize_t written = ::write(fd_, lines.data() + done, lines.size() - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        if (start_known && done > 0) cut_to_whole_lines(status.st_size, lines.substr(0, done));
        return false;
      }
      done += static_cast<std::size_t>(written);
    }
    return true;
  }

 private:
  // Truncates the file to `start` plus the whole lines of `written`.
  void cut_to_whole_lines(off_t start, std::string_view written) {
    const std::size_t last_end = written.rfind('\n');
    const std::size_t whole = last_end == std::string_view::npos ? 0 : last_end + 1;
    if (whole == written.size()) return;
    int rc;
    do {
      rc = ::ftruncate(fd_, start + static_cast<off_t>(whole));
    } while (rc != 0 && errno == EINTR);
  }

  int fd_;
};

struct Pending {
  std::chrono::system_clock::time_point received;
  MessageOrigin origin;
  std::string body;
};

}  // namespace

std::size_t queued_cost(std::size_t body_bytes) noexcept {
  // The entry itself and the queue's share of it, so that empty messages
  // count as well.
  return body_bytes + sizeof(Pending) + 2 * sizeof(void*);
}

struct MessageRecorder::Shared {
  explicit Shared(std::unique_ptr<RecordSink> sink_in, RecorderSettings settings_in)
      : sink(std::move(sink_in)),
        settings(std::move(settings_in)),
        file_bytes(settings.initial_file_bytes),
        drop_warnings(settings.warn_interval) {}

  std::unique_ptr<RecordSink> sink;  // used by the writer thread only
  const RecorderSettings settings;
  std::uint64_t file_bytes;  // writer thread only

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Pending> queue;     // guarded by `mutex`
  std::size_t queued_bytes = 0;  // queued_cost of what is queued or being written; guarded
  bool stopping = false;         // guarded
  bool finished = false;         // the writer has ended; guarded
  alert_monitor_core::LogThrottle drop_warnings;  // guarded

  // Set once recording has ended (size limit, write failure, stop): new
  // messages are not even copied.
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> dropped{0};

  // Ends recording for good: what is queued is discarded.
  void close_for_good() {
    closed = true;
    std::lock_guard lock(mutex);
    queue.clear();
    queued_bytes = 0;
  }

  // Formats and appends one batch; false once recording has ended.
  bool write_batch(std::deque<Pending>& batch) {
    std::string lines;
    std::size_t batch_bytes = 0;
    bool go_on = true;
    for (const auto& pending : batch) {
      batch_bytes += queued_cost(pending.body.size());
      if (!go_on) continue;
      std::string line = alert_monitor_core::recording::record_line(pending.received,
                                                                    pending.origin, pending.body);
      if (file_bytes + lines.size() + line.size() > settings.max_file_bytes) {
        spdlog::warn("Recording stopped: {} reached its size limit of {} bytes",
                     settings.shown_name, settings.max_file_bytes);
        go_on = false;
        continue;
      }
      lines += line;
    }
    if (!lines.empty()) {
      std::string error;
      if (!sink->append(lines, error)) {
        spdlog::warn("Recording stopped: writing {} failed: {}", settings.shown_name, error);
        go_on = false;
      } else {
        file_bytes += lines.size();
        written += static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
      }
    }
    {
      std::lock_guard lock(mutex);
      queued_bytes -= std::min(queued_bytes, batch_bytes);
    }
    batch.clear();
    return go_on;
  }

  void run_writer() {
    std::deque<Pending> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) break;  // stopping, and everything is written
        batch.swap(queue);
      }
      if (!write_batch(batch)) {
        close_for_good();
        break;
      }
    }
    closed = true;
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  }
};

MessageRecorder::MessageRecorder(std::unique_ptr<RecordSink> sink, RecorderSettings settings)
    : shared_(std::make_shared<Shared>(std::move(sink), std::move(settings))),
      // The thread holds the shared state: if stop gives up waiting for it,
      // it can still finish safely after the recorder is gone.
      writer_([shared = shared_] { shared->run_writer(); }) {}

MessageRecorder::~MessageRecorder() {
  stop(STOP_WAIT);
}

void MessageRecorder::on_message(MessageOrigin origin, std::string_view body) noexcept {
  Shared& s = *shared_;
  if (s.closed.load(std::memory_order_relaxed)) return;
  std::optional<std::uint64_t> warn_dropped;
  try {
    const auto now = std::chrono::system_clock::now();
    std::unique_lock lock(s.mutex);
    if (s.stopping) return;
    const std::size_t cost = queued_cost(body.size());
    if (s.queued_bytes + cost > s.settings.max_queued_bytes) {
      const std::uint64_t total = ++s.dropped;
      if (s.drop_warnings.admit()) warn_dropped = total;
    } else {
      const bool was_empty = s.queue.empty();
      s.queue.push_back(Pending{now, origin, std::string(body)});
      s.queued_bytes += cost;
      lock.unlock();
      // The writer sleeps only on an empty queue.
      if (was_empty) s.changed.notify_all();
    }
  } catch (const std::bad_alloc&) {
    ++s.dropped;
  }
  if (warn_dropped) {
    spdlog::warn("Recording is behind: {} message(s) dropped so far, the file is not keeping up",
                 *warn_dropped);
  }
}

void MessageRecorder::stop(std::chrono::milliseconds wait) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.stopping = true;
  s.changed.notify_all();
  const bool finished = s.changed.wait_for(lock, wait, [&] { return s.finished; });
  lock.unlock();
  if (!writer_.joinable()) return;
  if (finished) {
    writer_.join();
  } else {
    writer_.detach();  // stalled in the disk: left to end with the process
  }
}

std::uint64_t MessageRecorder::written() const noexcept {
  return shared_->written.load();
}

std::uint64_t MessageRecorder::dropped() const noexcept {
  return shared_->dropped.load();
}

Result<std::shared_ptr<MessageRecorder>> start_recording(const std::filesystem::path& path) {
  const std::string shown = alert_monitor_core::text_escape::for_log(path.string());
  auto opened = open_private_append_file(path, 0600);
  if (!opened) {
    return std::move(opened.error()).context(fmt::format("Failed to open record file {}", shown));
  }
  struct stat status {};
  RecorderSettings settings;
  settings.shown_name = shown;
  if (::fstat(*opened, &status) == 0) {
    settings.initial_file_bytes = static_cast<std::uint64_t>(status.st_size);
  }
  return std::make_shared<MessageRecorder>(std::make_unique<FileSink>(*opened),
                                           std::move(settings));
}

}  // namespace alert_monitor_tui::recording
