#include "alert_monitor_tui/logging.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

#include "alert_monitor_core/text_escape.h"
#include "alert_monitor_tui/private_file.h"

namespace alert_monitor_tui::logging {

namespace {

constexpr std::string_view LOGGER_NAME = "alert-monitor";
constexpr std::string_view LOG_RESET = "\x1b[0m";
constexpr std::string_view LOG_DIM = "\x1b[2m";

struct LevelStyle {
  std::string_view name;   // right-aligned in five columns
  std::string_view color;  // SGR sequence
};

LevelStyle style_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return {"TRACE", "\x1b[35m"};
    case spdlog::level::debug:
      return {"DEBUG", "\x1b[34m"};
    case spdlog::level::info:
      return {" INFO", "\x1b[32m"};
    case spdlog::level::warn:
      return {" WARN", "\x1b[33m"};
    default:
      return {"ERROR", "\x1b[31m"};  // err and critical
  }
}

// Formats each record whole and appends it with one write(2). base_sink
// serialises the calls.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  AppendFileSink(int fd, bool color) : fd_(fd), color_(color) {}
  ~AppendFileSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = format_record(
        msg.time, msg.level, std::string_view(msg.payload.data(), msg.payload.size()), color_);
    // One write keeps the line whole; a short write (disk full) is not
    // retried, since a second write could land after another process's line.
    ssize_t written;
    do {
      written = ::write(fd_, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
  }
  void flush_() override {}

 private:
  int fd_;
  bool color_;
};

}  // namespace

bool color_wanted(const Environment& env) {
  const auto found = env.find("NO_COLOR");
  return found == env.end() || found->second.empty();
}

std::string format_record(std::chrono::system_clock::time_point time,
                          spdlog::level::level_enum level, std::string_view message, bool color) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto seconds = floor<std::chrono::seconds>(micros);
  const std::time_t whole = system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  const std::string timestamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (micros - seconds).count());
  const LevelStyle style = style_of(level);
  // Messages quote brokers, servers and configuration: whatever a caller
  // passed, no control character reaches the file (or a terminal showing it),
  // and no record grows past MAX_RECORD_MESSAGE_BYTES of message.
  const std::string text =
      alert_monitor_core::text_escape::for_log(message, MAX_RECORD_MESSAGE_BYTES);
  if (!color) return fmt::format("{} {} {}\n", timestamp, style.name, text);
  return fmt::format("{}{}{} {}{}{} {}\n", LOG_DIM, timestamp, LOG_RESET, style.color, style.name,
                     LOG_RESET, text);
}

bool install_logger(const LogOptions& options) {
  // The name is fixed and lives in a directory every user can write: another
  // user must neither point our writes at a file of theirs nor read our log,
  // which quotes message texts that could not be decoded.
  const auto opened = open_private_append_file(options.path, 0600);
  if (!opened) {
    auto silent = std::make_shared<spdlog::logger>(std::string(LOGGER_NAME));
    silent->set_level(spdlog::level::off);
    spdlog::set_default_logger(std::move(silent));
    return false;
  }
  auto logger = std::make_shared<spdlog::logger>(
      std::string(LOGGER_NAME), std::make_shared<AppendFileSink>(*opened, options.color));
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
  return true;
}

}  // namespace alert_monitor_tui::logging
