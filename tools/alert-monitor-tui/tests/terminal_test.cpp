// Raw mode against a real pseudo-terminal, and the key reader against a
// pipe and a pseudo-terminal.
#include "alert_monitor_tui/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <vector>

#include "alert_monitor_tui/key_reader.h"

namespace {

namespace asio = boost::asio;
using namespace alert_monitor_tui;
using namespace std::chrono_literals;

struct Pty {
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  termios settings() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t;
  }
  int master = -1;
  int slave = -1;
};

bool is_raw(const termios& t) {
  return !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_oflag & OPOST);
}

TEST(RawMode, GuardRestoresOnEveryWayOut) {
  Pty pty;
  ASSERT_FALSE(is_raw(pty.settings()));
  {
    auto raw = terminal::RawMode::enable(pty.slave);
    ASSERT_TRUE(raw.has_value());
    EXPECT_TRUE(is_raw(pty.settings()));
  }
  EXPECT_FALSE(is_raw(pty.settings())) << "destructor";

  EXPECT_THROW(
      {
        auto raw = terminal::RawMode::enable(pty.slave);
        ASSERT_TRUE(raw.has_value());
        throw std::runtime_error("event loop failed");
      },
      std::runtime_error);
  EXPECT_FALSE(is_raw(pty.settings())) << "exception";

  auto raw = terminal::RawMode::enable(pty.slave);
  ASSERT_TRUE(raw.has_value());
  terminal::RawMode moved = std::move(*raw);
  EXPECT_TRUE(moved.restore());
  EXPECT_FALSE(is_raw(pty.settings())) << "explicit restore";
  EXPECT_TRUE(terminal::RawMode::enable(pty.slave).has_value());
  EXPECT_FALSE(is_raw(pty.settings())) << "temporary guard";
}

TEST(RawMode, PausesForJobControlAndStaysInCharge) {
  Pty pty;
  auto raw = terminal::RawMode::enable(pty.slave);
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->pause());
  EXPECT_FALSE(is_raw(pty.settings())) << "cooked while stopped";
  EXPECT_TRUE(raw->resume());
  EXPECT_TRUE(is_raw(pty.settings())) << "raw again after SIGCONT";
  EXPECT_FALSE(raw->modes_changed());
  // A shell that took the terminal back after someone else's SIGSTOP: the
  // guard sees it, and resume makes it raw again; the end still restores
  // the cooked settings, not the raw ones.
  termios cooked = pty.settings();
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &cooked), 0);
  EXPECT_TRUE(raw->modes_changed());
  EXPECT_TRUE(raw->resume());
  EXPECT_TRUE(is_raw(pty.settings()));
  EXPECT_FALSE(raw->modes_changed());
  EXPECT_TRUE(raw->restore());
  EXPECT_FALSE(is_raw(pty.settings()));
}

TEST(RawMode, FailsWithTheOsErrorWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto raw = terminal::RawMode::enable(fds[0]);
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().message(), "Inappropriate ioctl for device");
  ::close(fds[0]);
  ::close(fds[1]);
}

// Collects keys from a reader until `count` have arrived or the deadline.
std::vector<keys::KeyEvent> collect(asio::io_context& context, event_loop::KeyReader& reader,
                                    std::size_t count) {
  std::vector<keys::KeyEvent> keys;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        while (keys.size() < count) {
          co_await reader.key_ready();
          while (auto key = reader.try_take_key()) keys.push_back(*key);
        }
      },
      [&](std::exception_ptr) { context.stop(); });
  context.run_for(30s);
  context.restart();
  return keys;
}

TEST(KeyReader, DecodesWhatArrivesAcrossReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context context;
  auto reader = event_loop::KeyReader::start(context.get_executor(), fds[0]);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();

  ASSERT_EQ(::write(fds[1], "x\x1b[1;", 5), 5);
  asio::steady_timer later(context, 20ms);
  later.async_wait([&](auto) { (void)!::write(fds[1], "5Aq", 3); });
  const auto keys = collect(context, **reader, 3);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], (keys::KeyEvent{keys::KeyCode::Char, 'x'}));
  EXPECT_EQ(keys[1], (keys::KeyEvent{keys::KeyCode::Up, 0, keys::Control}));
  EXPECT_EQ(keys[2], (keys::KeyEvent{keys::KeyCode::Char, 'q'}));

  (*reader)->stop();
  context.run_for(1s);
  ::close(fds[0]);
  ::close(fds[1]);
}

// ESC alone is Escape; ESC whose "[A" follows in a later read, as over ssh,
// is one Up key and never Escape.
TEST(KeyReader, ALoneEscapeWaitsForTheRestOfASequence) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context context;
  auto reader = event_loop::KeyReader::start(context.get_executor(), fds[0]);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();

  ASSERT_EQ(::write(fds[1], "\x1b", 1), 1);
  asio::steady_timer rest(context, 10ms);
  rest.async_wait([&](auto) { (void)!::write(fds[1], "[A", 2); });
  asio::steady_timer lone(context, 300ms);
  lone.async_wait([&](auto) { (void)!::write(fds[1], "\x1b", 1); });
  const auto keys = collect(context, **reader, 2);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (keys::KeyEvent{keys::KeyCode::Up}));
  EXPECT_EQ(keys[1], (keys::KeyEvent{keys::KeyCode::Escape}));

  (*reader)->stop();
  context.run_for(1s);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Reading the terminal must not switch its shared open file to
// non-blocking mode: the display writes to the same terminal.
TEST(KeyReader, LeavesTheTerminalsFileFlagsAlone) {
  Pty pty;
  const int before = ::fcntl(pty.slave, F_GETFL);
  asio::io_context context;
  {
    auto reader = event_loop::KeyReader::start(context.get_executor(), pty.slave);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    auto raw = terminal::RawMode::enable(pty.slave);
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(::write(pty.master, "\x03", 1), 1);
    const auto keys = collect(context, **reader, 1);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys::is_quit_key(keys[0]));
    EXPECT_EQ(::fcntl(pty.slave, F_GETFL), before);
  }
  context.run_for(1s);
  EXPECT_EQ(::fcntl(pty.slave, F_GETFL), before);
}

}  // namespace
