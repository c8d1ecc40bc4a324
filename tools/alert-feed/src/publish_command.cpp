#include "publish_command.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>

#include "amqp_publisher.h"
#include "live_alert_source.h"
#include "recording.h"
#include "zorvane_common/url_masking.h"

namespace alert_feed {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
constexpr std::chrono::seconds CONFIRM_TIMEOUT{30};
// Messages published but not yet confirmed before publishing pauses.
constexpr std::uint64_t CONFIRM_WINDOW = 1000;
// Longest wait between looks at the stop flag.
constexpr std::chrono::milliseconds POLL_SLICE{100};
constexpr std::chrono::milliseconds PROGRESS_PERIOD{250};

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) {
  stop_requested = 1;
}

// SIGINT and SIGTERM end the publishing loop; the confirms still pending are
// then awaited (bounded) and the summary printed.
void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Where the message bodies come from: the lines of a JSONL file, the broker
// messages of a recording, or the synthetic alert generator.
class BodySource {
 public:
  BodySource(std::uint64_t seed, std::optional<double> rate) : alerts_(seed), clock_(rate) {}

  bool open_file(const std::string& path) {
    reading_file_ = true;
    if (is_recording(path)) {
      reading_recording_ = true;
      return recording_.open(path);
    }
    file_.open(path, std::ios::binary);
    return file_.is_open();
  }

  bool replaying() const { return reading_recording_; }

  // The next body; false at the end of the file. For a recording, `due` is
  // when the body is due from the start of the replay.
  bool next(std::string& body, Clock::duration& due) {
    if (reading_recording_) {
      while (auto message = recording_.next()) {
        if (message->origin != alert_monitor_core::MessageOrigin::Amqp) {
          ++skipped_websocket_;
          continue;
        }
        due = std::chrono::duration_cast<Clock::duration>(clock_.due(*message));
        body = std::move(message->body);
        return true;
      }
      return false;
    }
    if (!reading_file_) {
      const auto now =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      body = alerts_.next_alert_json(now);
      return true;
    }
    while (std::getline(file_, body)) {
      if (!body.empty() && body.back() == '\r') body.pop_back();
      const bool blank = std::all_of(body.begin(), body.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
      });
      if (!blank) return true;
    }
    return false;
  }

  bool file_failed() const { return reading_file_ && (file_.bad() || recording_.failed()); }
  std::uint64_t skipped_lines() const { return recording_.skipped(); }
  std::uint64_t skipped_websocket() const { return skipped_websocket_; }

 private:
  LiveAlertSource alerts_;
  std::ifstream file_;
  RecordingReader recording_;
  ReplayClock clock_;
  bool reading_file_ = false;
  bool reading_recording_ = false;
  std::uint64_t skipped_websocket_ = 0;
};

class Progress {
 public:
  Progress() : enabled_(isatty(STDERR_FILENO) == 1) {}

  void show(const AmqpPublisher& publisher, Clock::time_point start, bool force = false) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (!force && now - last_ < PROGRESS_PERIOD) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start).count();
    const double rate = seconds > 0 ? static_cast<double>(publisher.published()) / seconds : 0.0;
    fmt::print(stderr, "\rsent {} ({} confirmed), {:.1f} msg/s\x1b[K", publisher.published(),
               publisher.acked(), rate);
    std::fflush(stderr);
    shown_ = true;
  }

  void finish() {
    if (shown_) fmt::print(stderr, "\n");
  }

 private:
  bool enabled_;
  bool shown_ = false;
  Clock::time_point last_{};
};

}  // namespace

int run_publish(const PublishOptions& options) {
  install_stop_handlers();
  const std::string shown_url = zorvane_common::mask_url_password(options.rabbitmq_url);

  // A recording keeps its recorded pace unless a rate was asked for.
  BodySource bodies(options.seed, options.rate_given
                                      ? std::optional<double>(options.messages_per_second)
                                      : std::nullopt);
  if (options.file && !bodies.open_file(*options.file)) {
    fmt::print(stderr, "alert-feed: cannot open {}\n", *options.file);
    return 1;
  }

  auto connected = AmqpPublisher::connect(options.rabbitmq_url, CONNECT_TIMEOUT);
  if (!connected) {
    fmt::print(stderr, "alert-feed: {}\n", connected.error());
    return 1;
  }
  AmqpPublisher& publisher = *connected;
  if (auto declared = publisher.declare_fanout_exchange(options.exchange); !declared) {
    fmt::print(stderr, "alert-feed: {}\n", declared.error());
    return 1;
  }

  const auto period = options.messages_per_second > 0
                          ? std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(1.0 / options.messages_per_second))
                          : Clock::duration::zero();
  const auto start = Clock::now();
  auto next_due = start;
  Progress progress;
  std::string failure;
  std::string body;
  Clock::duration recorded_due{};

  // Waits until `until` (or only drains when it has passed), handling
  // confirms; false when the broker failed the connection.
  const auto wait_until = [&](Clock::time_point until) {
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (auto polled = publisher.poll(std::clamp(left, std::chrono::milliseconds(0), POLL_SLICE));
          !polled) {
        failure = polled.error();
        return false;
      }
      progress.show(publisher, start);
    } while (Clock::now() < until && !stop_requested);
    return true;
  };

  while (!stop_requested && failure.empty()) {
    if (options.count && publisher.published() >= *options.count) break;
    while (publisher.outstanding() >= CONFIRM_WINDOW && !stop_requested) {
      if (!wait_until(Clock::now() + POLL_SLICE)) break;
    }
    if (stop_requested || !failure.empty()) break;
    if (!bodies.next(body, recorded_due)) break;
    if (bodies.replaying()) {
      next_due = start + recorded_due;
      if (!wait_until(next_due)) break;
    }
    if (auto published = publisher.publish(options.exchange, body); !published) {
      failure = published.error();
      break;
    }
    if (!bodies.replaying()) {
      next_due += period;
      if (!wait_until(next_due)) break;
    }
  }
  if (bodies.skipped_websocket() > 0) {
    spdlog::warn(
        "skipped {} WebSocket message(s) of the recording: they are server messages, not broker "
        "bodies (replay them with alert-feed serve --file)",
        bodies.skipped_websocket());
  }
  if (bodies.skipped_lines() > 0) {
    spdlog::warn("skipped {} bad line(s) of the recording", bodies.skipped_lines());
  }
  if (bodies.file_failed() && failure.empty())
    failure = fmt::format("reading {} failed", *options.file);

  // The count is only real once the broker has confirmed it.
  const auto confirm_deadline = Clock::now() + CONFIRM_TIMEOUT;
  while (failure.empty() && publisher.outstanding() > 0 && Clock::now() < confirm_deadline) {
    if (auto polled = publisher.poll(POLL_SLICE); !polled) failure = polled.error();
    progress.show(publisher, start);
  }
  progress.show(publisher, start, true);
  progress.finish();

  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = seconds > 0 ? static_cast<double>(publisher.published()) / seconds : 0.0;
  fmt::print(
      "published {} message(s) to exchange {} on {} in {:.2f} s ({:.1f} msg/s): {} confirmed, "
      "{} refused, {} unconfirmed{}\n",
      publisher.published(), options.exchange, shown_url, seconds, rate, publisher.acked(),
      publisher.nacked(), publisher.outstanding(), stop_requested ? " (interrupted)" : "");
  std::fflush(stdout);
  if (!failure.empty()) {
    fmt::print(stderr, "alert-feed: {}\n", failure);
    return 1;
  }
  return publisher.acked() == publisher.published() ? 0 : 1;
}

}  // namespace alert_feed
