// LogCapture: collects every record sent to the default spdlog logger while
// it exists, at every level, so tests can check exact log lines, or wait for
// a line that a background thread writes.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorvane_test {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};

class CapturingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

// A list of records. Coroutine bodies build expected lists with this instead
// of a braced list: GCC 12 mishandles the lifetime of an initializer list's
// elements inside a coroutine.
inline std::vector<LogRecord> records(LogRecord a) {
  return std::vector<LogRecord>(1, a);
}
inline std::vector<LogRecord> records(LogRecord a, LogRecord b) {
  auto out = records(std::move(a));
  out.push_back(std::move(b));
  return out;
}
inline std::vector<LogRecord> records(LogRecord a, LogRecord b, LogRecord c) {
  auto out = records(std::move(a), std::move(b));
  out.push_back(std::move(c));
  return out;
}
inline std::vector<LogRecord> records(LogRecord a, LogRecord b, LogRecord c, LogRecord d) {
  auto out = records(std::move(a), std::move(b), std::move(c));
  out.push_back(std::move(d));
  return out;
}
inline std::vector<LogRecord> records(LogRecord a, LogRecord b, LogRecord c, LogRecord d,
                                      LogRecord e) {
  auto out = records(std::move(a), std::move(b), std::move(c), std::move(d));
  out.push_back(std::move(e));
  return out;
}
inline std::vector<LogRecord> records(LogRecord a, LogRecord b, LogRecord c, LogRecord d,
                                      LogRecord e, LogRecord f) {
  auto out = records(std::move(a), std::move(b), std::move(c), std::move(d), std::move(e));
  out.push_back(std::move(f));
  return out;
}

// Installs a capturing default logger; puts the previous one back when
// destroyed.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<CapturingSink>()) {
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const { return sink_->records(); }
  void clear() { sink_->clear(); }

  // The messages of the records at `level`, in order.
  std::vector<std::string> messages(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  // How many records carry exactly `message`.
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& r : records()) n += r.message == message ? 1 : 0;
    return n;
  }
  // True when a record at `level` carries exactly `message`.
  bool has(spdlog::level::level_enum level, std::string_view message) const {
    for (const auto& r : records()) {
      if (r.level == level && r.message == message) return true;
    }
    return false;
  }
  // How many records contain `needle`.
  std::size_t count_containing(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& r : records()) n += r.message.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  bool contains(std::string_view needle) const { return count_containing(needle) > 0; }
  // Waits until `times` records contain `needle`, at most `timeout`.
  bool wait_for(std::string_view needle, std::size_t times = 1,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count_containing(needle) < times) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Every record as "level message" lines, for failure messages.
  std::string dump() const {
    std::string out;
    for (const auto& r : records()) {
      const auto level = spdlog::level::to_string_view(r.level);
      out.append(level.data(), level.size()).append(" ").append(r.message).append("\n");
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<CapturingSink> sink_;
};

}  // namespace zorvane_test
