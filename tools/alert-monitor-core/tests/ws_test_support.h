// Test support for the WebSocket consumer: a scripted python3-websockets
// server in a child process, a log capture, and a consumer running on its own
// io_context thread. Every wait is a condition polled up to a deadline.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alert_monitor_core/alert_channel.h"
#include "alert_monitor_core/shutdown_flag.h"
#include "alert_monitor_core/ws_consumer.h"
#include "support/log_capture.h"

// Gives a test both ends of a WebSocket connection. ScriptedServer writes its JSON script into a
// temporary directory, spawns the Python process and learns its port; what that process records
// comes back through a file that is reread on every query. ConsumerHarness takes a URL, such as
// the one ScriptedServer builds, and gathers the events its consumer sends over a channel. The
// builders at the end produce message texts, and json_string quotes them for use inside a script.
// The server has to be constructed first, because its port is known only once its constructor
// returns.
extern char** environ;

namespace ws_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the machine is shared and CI runs under sanitizers.
inline constexpr auto DEADLINE = 20s;

// Polls `condition` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition, Clock::duration timeout = DEADLINE) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero timeout still tests it once.
  return condition();
}

using zorvane_test::LogCapture;

// ----------------------------------------------------------- scripted server

struct Recorded {
  // A key missing from the record line leaves its field at the default. The optional code keeps
  // "no code" apart from a code of 0.
  int conn = -1;
  std::string event;
  std::string data;  // text, ping/pong payload, binary hex
  std::string path;
  std::string raw;  // close payload in hex
  std::optional<std::int64_t> code;
};

inline std::filesystem::path make_temp_dir() {
  // mkdtemp replaces the X characters in place, so the pattern must be a writable string and holds
  // the real directory name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "ws-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The python3-websockets server of tests/ws_server, started on 127.0.0.1 on
// a free port with a script of steps per connection (JSON, see the script).
class ScriptedServer {
 public:
  explicit ScriptedServer(const std::string& script_json, std::vector<std::string> extra_args = {})
      : dir_(make_temp_dir()) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before the server is started.
    std::ofstream(dir_ / "script.json") << script_json;
    record_ = dir_ / "record.jsonl";
    std::vector<std::string> args = {
        "/usr/bin/python3", ALERT_MONITOR_SOURCE_DIR "/tests/ws_server/scripted_server.py",
        "--script",         (dir_ / "script.json").string(),
        "--record",         record_.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    start(args);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() {
    // The guard matters: kill with a pid of -1 would signal every process the test may signal.
    // Waiting for the child reaps it and ensures it has exited before its directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  int port() const { return port_; }
  std::string url(std::string_view path_and_query = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
  }

  std::vector<Recorded> records() const {
    std::vector<Recorded> out;
    std::ifstream in(record_);
    std::string line;
    simdjson::dom::parser parser;
    while (std::getline(in, line)) {
      simdjson::dom::element doc;
      // The skipped line is not lost, since each call reads the file again from the start and the
      // next poll sees it whole.
      if (parser.parse(line).get(doc)) continue;  // a line still being written
      Recorded r;
      int64_t conn = -1;
      if (!doc["conn"].get(conn)) r.conn = static_cast<int>(conn);
      std::string_view text;
      // The view points into memory owned by the parser, which the next parse reuses, so each text
      // is copied into the record here.
      if (!doc["event"].get(text)) r.event = text;
      if (!doc["data"].get(text)) r.data = text;
      if (!doc["path"].get(text)) r.path = text;
      if (!doc["raw"].get(text)) r.raw = text;
      int64_t code = 0;
      if (!doc["code"].get(code)) r.code = code;
      out.push_back(std::move(r));
    }
    return out;
  }
  // An absent data or a negative conn matches anything. With records ping/a on connection 0 and
  // ping/b on connection 1, count("ping") is 2 and count("ping", "b", 1) is 1.
  std::size_t count(std::string_view event, std::optional<std::string_view> data = std::nullopt,
                    int conn = -1) const {
    std::size_t n = 0;
    for (const auto& r : records()) {
      n += r.event == event && (!data || r.data == *data) && (conn < 0 || r.conn == conn);
    }
    return n;
  }
  // Satisfied by at least `times` records, including ones written before the call.
  bool wait_for(std::string_view event, std::size_t times = 1, int conn = -1) const {
    return eventually([&] { return count(event, std::nullopt, conn) >= times; });
  }

 private:
  void start(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; only the dup2 copy on its stdout
    // survives. The parent closes its own write end after the spawn, so a read can report end of
    // file if the child exits early.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // The pointers borrow from `args`, which outlives the spawn call. The list must end with a
    // null pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    stdout_fd_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start the test server");

    // The first line of its output is the port.
    std::string line;
    const auto deadline = Clock::now() + DEADLINE;
    // The short poll timeout lets the deadline be checked while the server is silent. Output may
    // arrive in pieces: "90" and then "01\n" are joined into 9001.
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd pfd{stdout_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    // atoi stops at the newline and yields 0 for empty or non-numeric text, so a server that exits
    // without output ends in the exception below.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the test server did not report its port");
  }

  std::filesystem::path dir_;
  std::filesystem::path record_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline int unused_port() {
  boost::asio::io_context io;
  // Port 0 makes the kernel choose; the number is read before the acceptor's destructor closes the
  // socket.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// ------------------------------------------------------------ the consumer

// Runs one WebSocketConsumer on a strand of an io_context with one thread;
// collects its events on the test thread.
class ConsumerHarness {
 public:
  using AlertEvent = alert_monitor_core::events::AlertEvent;

  ConsumerHarness(std::string url, alert_monitor_core::ws_consumer::WebSocketTimings timings)
      : work_(io_.get_executor()),
        strand_(boost::asio::make_strand(io_)),
        channel_(alert_monitor_core::events::make_alert_channel(strand_)),
        shutdown_(strand_),
        consumer_(std::move(url), timings) {
    // This only queues the coroutine: no thread runs io_ until the end of the constructor, so the
    // remaining setup cannot race with it.
    boost::asio::co_spawn(strand_, consumer_.run(channel_.sender, shutdown_.subscribe()),
                          [this](std::exception_ptr e) {
                            // Stored before done_, so a test that sees done() return true also
                            // reads the final failed_.
                            failed_ = static_cast<bool>(e);
                            done_ = true;
                          });
    // The consumer holds the only sender from here on.
    channel_.sender = {};
    // The work guard keeps run() from returning while the consumer is idle.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ConsumerHarness() {
    // A consumer still running is asked to stop and given up to DEADLINE. After that, stop() makes
    // run() return regardless, and the join must come before the members the thread uses are
    // destroyed.
    if (!done_) {
      shutdown_.send(true);
      eventually([&] { return done_.load(); });
    }
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void request_shutdown() { shutdown_.send(true); }
  bool wait_done(Clock::duration timeout = DEADLINE) {
    return eventually([&] { return done_.load(); }, timeout);
  }
  bool done() const { return done_; }
  bool failed() const { return failed_; }

  // Takes every event that has arrived into `events()`.
  void drain() {
    while (auto event = channel_.receiver.try_receive()) events_.push_back(std::move(*event));
  }
  // Waits until `n` events have arrived in total.
  bool wait_events(std::size_t n) {
    return eventually([&] {
      drain();
      return events_.size() >= n;
    });
  }
  // Totals are cumulative because events_ only grows, so wait_count<Kind>(1) returns at once if
  // such an event came earlier.
  template <class Kind>
  std::size_t count() {
    drain();
    std::size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<Kind>(e);
    return n;
  }
  template <class Kind>
  bool wait_count(std::size_t n) {
    return eventually([&] { return count<Kind>() >= n; });
  }
  // A later drain may reallocate the vector, so references to its elements should not be kept
  // across other calls on the harness.
  const std::vector<AlertEvent>& events() {
    drain();
    return events_;
  }

 private:
  // Declaration order is initialisation order: the strand needs io_, and the channel and shutdown
  // sender need the strand.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  alert_monitor_core::events::AlertChannel channel_;
  alert_monitor_core::events::ShutdownSender shutdown_;
  alert_monitor_core::ws_consumer::WebSocketConsumer consumer_;
  std::vector<AlertEvent> events_;
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// ------------------------------------------------------------ message texts

// A complete "Alert" message; the row members sit in "data" directly.
inline std::string alert_message(std::string_view symbol, std::string_view tier = "A") {
  // The symbol and tier go in verbatim, so they must not contain characters that JSON needs
  // escaped.
  std::ostringstream out;
  out << R"({"type":"Alert","data":{"timestamp":"2024-03-01T14:30:00Z","symbol":")" << symbol
      << R"(","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
      << R"("price":12.5,"move_amount":0.5,"move_percent":4.17,"volume":1234567,)"
      << R"("volume_display":"1.2M","volume_ratio":2.5,"tier":")" << tier << R"(","tier_display":")"
      << tier << R"(","details":"new high","recommendation":"TAKE","confidence_score":0.8,)"
      << R"("reasoning":["strong volume"],"server_only_key":1}})";
  return out.str();
}

inline std::string news_message(std::string_view symbol) {
  std::ostringstream out;
  out << R"({"type":"NewsContext","data":{"symbol":")" << symbol
      << R"(","timestamp":"2024-03-01T14:31:00Z","has_breaking_news":true,"articles":[)"
      << R"({"provider":"wire","article_id":"a1","headline":"Big news","article_time":"2024-03-01T14:29:00Z",)"
      << R"("matched_keywords":["fda"]}],"lookback_minutes":60,"keywords":["fda"]}})";
  return out.str();
}

// Quotes `text` as a JSON string for a server script.
inline std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // For example, a"b becomes "a\"b" with its outer quotes.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace ws_test
