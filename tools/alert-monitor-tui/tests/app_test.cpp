// The real binary in a child process: exit statuses, the error report, and
// a whole run in a pseudo-terminal that quits by key and by SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string BINARY =
    std::string(ALERT_MONITOR_BINARY_DIR) + "/tools/alert-monitor-tui/alert-monitor";

struct Outcome {
  int status = -1;  // exit status, or -1 when killed or timed out
  std::string out;
  std::string err;
};

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Waits for `pid` up to `deadline`; kills it after that.
int wait_for(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(10'000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the binary with standard input from /dev/null (not a terminal).
Outcome run(std::vector<std::string> args, std::vector<std::string> env) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  args.insert(args.begin(), BINARY);
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(BINARY.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome outcome;
  const auto deadline = Clock::now() + 60s;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_streams = 2;
  while (open_streams > 0 && Clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  outcome.status = wait_for(pid, deadline);
  return outcome;
}

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("app_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_config(const std::string& text) {
    const auto path = dir_ / "alert-monitor.toml";
    std::ofstream(path) << text;
    return path.string();
  }
  std::vector<std::string> base_env() const {
    return {"PATH=/usr/bin:/bin", "TZ=UTC", "NO_COLOR=1", "LANG=C.UTF-8"};
  }
  fs::path dir_;
};

TEST_F(Binary, VersionHelpAndUsageErrors) {
  auto outcome = run({"--version"}, base_env());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "alert-monitor 0.1.0\n");

  outcome = run({"-h"}, base_env());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out.rfind("Alert Monitor - Real-time terminal display of trading alerts\n", 0),
            0u);

  for (const auto& bad :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"-n", "-1"}, {"-n", "3x"}}) {
    outcome = run(bad, base_env());
    EXPECT_EQ(outcome.status, 2) << bad[0];
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.rfind("error: ", 0), 0u) << outcome.err;
  }
}

TEST_F(Binary, MissingConfigIsReportedWithItsCauses) {
  const std::string path = (dir_ / "missing.toml").string();
  const auto outcome = run({"-c", path}, base_env());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error: Failed to load config from " + path +
                             "\n\nCaused by:\n    0: Failed to read config: " + path +
                             "\n    1: No such file or directory\n");

  // The path may also come from ZORVANE_CONFIG.
  auto env = base_env();
  env.push_back("ZORVANE_CONFIG=" + path);
  EXPECT_EQ(run({}, env).err, outcome.err);
}

TEST_F(Binary, StdinThatIsNoTerminalFailsBeforeRawMode) {
  const std::string config =
      write_config("[agent]\n[display]\n[rabbitmq]\nurl = \"amqp://u:secret@127.0.0.1:1/\"\n");
  auto env = base_env();
  // The environment's WebSocket URL wins over the broker of the file.
  env.push_back("WEBSOCKET_URL=ws://127.0.0.1:1/api/ws/alerts");
  env.push_back("API_KEY=key-secret");
  const auto outcome = run({"-c", config}, env);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err.rfind(
                "Starting Alert Monitor\nConfig: " + config +
                    "\nConnection: WebSocket (ws://127.0.0.1:1/api/ws/alerts (with auth))\n\n",
                0),
            0u)
      << outcome.err;
  const std::string report =
      "Error: Failed to enable raw mode\n\nCaused by:\n    Inappropriate ioctl for device\n";
  ASSERT_GE(outcome.err.size(), report.size());
  EXPECT_EQ(outcome.err.substr(outcome.err.size() - report.size()), report);
  EXPECT_EQ(outcome.err.find("secret"), std::string::npos);
  // Standard output holds the reserved lines of the 10-line box and nothing
  // else: no box, colour, cursor movement or mode switch went into the pipe.
  EXPECT_EQ(outcome.out, std::string(10, '\n'));
}

TEST_F(Binary, BrokerThatCannotBeReachedIsAStartupError) {
  const std::string config = write_config("[agent]\n[display]\n");
  const auto outcome = run({"-c", config}, base_env());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("Connection: RabbitMQ ()\n\n"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("Error: Failed to create alert consumer\n\nCaused by:\n    0: Failed "
                             "to create RabbitMQ pool\n"),
            std::string::npos)
      << outcome.err;
}

std::string repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// A WebSocket URL that no retry could ever use ends the start-up like a bad
// broker: status 1 and the error report, which shows the URL with the key
// masked and says what is wrong.
TEST_F(Binary, UnusableWebSocketUrlIsAStartupError) {
  const std::string config = write_config("[agent]\n[display]\n");
  const struct {
    const char* url;
    const char* cause;
  } cases[] = {
      {"https://127.0.0.1:1/alerts",
       R"(Invalid WebSocket URL "https://127.0.0.1:1/alerts?api_key=***": it must start with )"
       "ws:// or wss://"},
      {"not a url",
       R"(Invalid WebSocket URL "not a url?api_key=***": it must start with ws:// or wss://)"},
      {"ws://", R"(Invalid WebSocket URL "ws://?api_key=***": no host)"},
      {"ws://[::1/alerts",
       R"(Invalid WebSocket URL "ws://[::1/alerts?api_key=***": it is not a valid URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto env = base_env();
    env.push_back(std::string("WEBSOCKET_URL=") + c.url);
    env.push_back("API_KEY=key-secret");
    const auto outcome = run({"-c", config}, env);
    EXPECT_EQ(outcome.status, 1);
    const std::string report =
        std::string("Error: Failed to create alert consumer\n\nCaused by:\n    ") + c.cause;
    EXPECT_NE(outcome.err.find(report), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("Failed to enable raw mode"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("key-secret"), std::string::npos);
    EXPECT_EQ(outcome.out.find("key-secret"), std::string::npos);
  }
}

// The whole program in a pseudo-terminal.
class Session {
 public:
  Session(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), BINARY);
    auto argv = c_strings(args);
    auto envp = c_strings(env);
    winsize size{40, 120, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::execve(BINARY.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Session() {
    if (pid_ > 0) wait_for(pid_, Clock::now());
    if (master_ >= 0) ::close(master_);
  }

  // Reads until `text` has appeared (at or after `from`) or the deadline
  // passes.
  bool read_until(const std::string& text, Clock::duration timeout = 30s) {
    return read_until_after(0, text, timeout);
  }
  bool read_until_after(std::size_t from, const std::string& text, Clock::duration timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    while (screen_.find(text, from) == std::string::npos) {
      if (Clock::now() > deadline || !read_some()) return false;
    }
    return true;
  }
  void send(const std::string& bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }
  void signal(int number) { ::kill(pid_, number); }
  // Gives the terminal a new size; the program gets SIGWINCH.
  void resize(unsigned short rows, unsigned short columns) {
    winsize size{rows, columns, 0, 0};
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  // Closes the terminal, as closing its window does: the program gets
  // SIGHUP and every later write to the terminal fails.
  void hang_up() {
    ::close(master_);
    master_ = -1;
  }

  // Reads to the end and returns the exit status.
  int finish() {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && read_some()) {
    }
    const int status = wait_for(pid_, deadline);
    pid_ = -1;
    return status;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool read_some() {
    if (master_ < 0) return false;  // hung up
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, 100) < 0) return false;
    if (!(fd.revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the child has gone
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
};

TEST_F(Binary, RunsInATerminalUntilAQuitKeyOrSigint) {
  const std::string config = write_config(
      "[agent]\n[connection]\nwebsocket_url = \"ws://127.0.0.1:1/api/ws/alerts\"\n"
      "[display]\nupdate_interval_ms = 50\n");
  for (const std::string how :
       {"q", "\x03", "\x1b", "SIGINT", "SIGTERM", "SIGHUP", "SIGTERM twice", "hang up"}) {
    SCOPED_TRACE(how == "\x03" ? "Ctrl+C" : how == "\x1b" ? "Escape" : how);
    Session session({"-c", config}, base_env());
    // The footer of the box appears once the loop runs; nothing listens on
    // port 1, so it says the source is down, and why.
    ASSERT_TRUE(session.read_until("0 alerts (disconnected: connection refused, retry in "))
        << session.screen();
    if (how == "hang up") {
      session.hang_up();
      EXPECT_EQ(session.finish(), 0);
      continue;
    }
    if (how == "SIGINT") {
      session.signal(SIGINT);
    } else if (how == "SIGTERM") {
      session.signal(SIGTERM);
    } else if (how == "SIGHUP") {
      session.signal(SIGHUP);
    } else if (how == "SIGTERM twice") {
      session.signal(SIGTERM);
      session.signal(SIGTERM);
    } else {
      session.send(how);
    }
    EXPECT_EQ(session.finish(), 0) << session.screen();
    const std::string& screen = session.screen();
    const std::size_t stopped = screen.find("\r\nAlert Monitor stopped\r\n");
    EXPECT_NE(stopped, std::string::npos) << screen;
    // Lines do not wrap while the box is shown; wrapping is back at the end.
    const std::size_t wrap_off = screen.find("\x1b[?7l");
    EXPECT_LT(wrap_off, screen.find("0 alerts ("));
    EXPECT_GT(screen.rfind("\x1b[?7h"), screen.rfind("\x1b[?7l"));
    EXPECT_LT(screen.rfind("\x1b[?7h"), stopped);
  }
}

TEST_F(Binary, RedrawsTheWholeScreenAfterTheTerminalIsResized) {
  const std::string config = write_config(
      "[agent]\n[connection]\nwebsocket_url = \"ws://127.0.0.1:1/api/ws/alerts\"\n"
      "[display]\nupdate_interval_ms = 50\n");
  Session session({"-c", config}, base_env());
  ASSERT_TRUE(session.read_until("0 alerts (disconnected")) << session.screen();
  session.resize(30, 80);
  // Erased, the legend again, then the box.
  ASSERT_TRUE(session.read_until("\x1b[H\x1b[2J")) << session.screen();
  const std::size_t erased = session.screen().find("\x1b[H\x1b[2J");
  EXPECT_TRUE(session.read_until_after(erased, "Alert Monitor")) << session.screen();
  EXPECT_TRUE(session.read_until_after(erased, "0 alerts (disconnected")) << session.screen();
  session.send("q");
  EXPECT_EQ(session.finish(), 0) << session.screen();
}

// A broker that accepts TCP and then says nothing holds up the start-up; a
// stop signal still ends the program in order, without waiting for it.
TEST_F(Binary, StopSignalDuringStartUpDoesNotWaitForTheBroker) {
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // the kernel completes handshakes; nobody answers
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url =
      "amqp://guest:guest@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  const std::string config = write_config("[agent]\n[display]\n");

  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    Session session({"-c", config, "--rabbitmq-url", url}, base_env());
    // The box waits for raw mode, which waits for the broker: the legend and
    // the reserved lines show that the stop signals are taken over.
    const std::string reserved = "NEWS = Breaking News Keywords" + repeat("\r\n", 2 + 10);
    ASSERT_TRUE(session.read_until(reserved)) << session.screen();
    session.signal(signal);
    EXPECT_EQ(session.finish(), 0) << session.screen();
    EXPECT_NE(session.screen().find("\r\nAlert Monitor stopped\r\n"), std::string::npos)
        << session.screen();
    EXPECT_EQ(session.screen().find("Error:"), std::string::npos) << session.screen();
  }
  ::close(silent);
}

}  // namespace
