// The terminal writer against a pipe whose reader stalls, as a terminal
// over a stalled ssh link does.
#include "alert_monitor_tui/terminal_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <string>

#include "alert_monitor_tui/terminal_session.h"

namespace {

namespace asio = boost::asio;
using alert_monitor_tui::display::FrameStart;
using alert_monitor_tui::display::TerminalWriter;
using namespace std::chrono_literals;

constexpr int PIPE_CAPACITY = 4096;

// A pipe of one page: the writer's end non-blocking, the reader's end read
// only when the test says so.
struct StalledPipe {
  StalledPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    reader = fds[0];
    writer = fds[1];
    ::fcntl(writer, F_SETPIPE_SZ, PIPE_CAPACITY);
    ::fcntl(writer, F_SETFL, ::fcntl(writer, F_GETFL) | O_NONBLOCK);
  }
  ~StalledPipe() {
    if (reader >= 0) ::close(reader);
  }

  // Reads everything the writer delivers until it has nothing left.
  std::string read_all(asio::io_context& context, const TerminalWriter& out) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      char buffer[8192];
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
      }
      context.poll();
      context.restart();
      if (out.pending_bytes() == 0 && ::poll(&p, 1, 0) == 0) break;
    }
    return bytes;
  }

  int reader = -1;
  int writer = -1;  // owned by the TerminalWriter under test
};

std::string frame(char fill, std::size_t size, bool bell = false) {
  std::string bytes(size, fill);
  if (bell) bytes.front() = '\a';
  return bytes;
}

TEST(TerminalWriter, AStalledTerminalKeepsOneFrameAndCompletesTheStartedOne) {
  StalledPipe pipe;
  asio::io_context context;
  TerminalWriter out(context.get_executor(), pipe.writer);

  out.write("\n\n");  // reserved lines: never dropped
  const std::string started = frame('a', 6000);
  out.write_frame(started, FrameStart::InPlace);  // fills the pipe, then stalls
  out.write_frame(frame('b', 3000, true), FrameStart::InPlace);
  for (char fill = 'c'; fill <= 'z'; ++fill)
    out.write_frame(frame(fill, 3000), FrameStart::InPlace);
  // Bounded: what remains of the started frame and one frame (with its bell),
  // not the 25 frames written.
  EXPECT_LE(out.pending_bytes(), started.size() + 3001);

  const std::string seen = pipe.read_all(context, out);
  EXPECT_EQ(seen, "\n\n" + started + "\a" + frame('z', 3000));
}

TEST(TerminalWriter, PlainBytesKeepTheirPlaceAndAfreshFramesReplaceEveryFrameNotStarted) {
  StalledPipe pipe;
  asio::io_context context;
  TerminalWriter out(context.get_executor(), pipe.writer);

  const std::string filler(PIPE_CAPACITY, '.');
  out.write(filler);  // the pipe is full from here on
  out.write_frame("in-place 1", FrameStart::InPlace);
  out.write("<wrap off>");
  out.write_frame("\ain-place 2", FrameStart::InPlace);
  out.write_frame("afresh", FrameStart::Afresh);
  out.write_frame("in-place 3", FrameStart::InPlace);  // after the afresh one, not instead
  out.write("<clear>");

  EXPECT_EQ(pipe.read_all(context, out), filler + "<wrap off>\aafreshin-place 3<clear>");
}

// A notification or a title rides at the head of its frame: a stalled
// terminal that gets a later frame instead still gets them, in order.
TEST(TerminalWriter, AReplacedFrameHandsOnTheSignalsAtItsHead) {
  StalledPipe pipe;
  asio::io_context context;
  TerminalWriter out(context.get_executor(), pipe.writer);

  const std::string filler(PIPE_CAPACITY, '.');
  out.write(filler);
  out.write_frame("\a\x1b]9;AAPL HOD break\ain-place 1", FrameStart::InPlace);
  out.write_frame("\x1b]2;alert-monitor: 2 alerts\ain-place 2", FrameStart::InPlace);
  out.write_frame("afresh", FrameStart::Afresh);

  EXPECT_EQ(pipe.read_all(context, out),
            filler + "\a\x1b]9;AAPL HOD break\a\x1b]2;alert-monitor: 2 alerts\aafresh");
}

TEST(TerminalWriter, DrainGivesUpAfterItsLimitAndAGoneReaderDropsEverything) {
  // Writing to a pipe without a reader must be an error, not a signal.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  {
    StalledPipe pipe;
    asio::io_context context;
    TerminalWriter out(context.get_executor(), pipe.writer);
    out.write_frame(frame('a', 3 * PIPE_CAPACITY), FrameStart::InPlace);
    EXPECT_FALSE(out.drain(50ms)) << "nobody reads";
    EXPECT_EQ(out.pending_bytes(), 0u) << "what could not be written is dropped";

    ::close(pipe.reader);
    pipe.reader = -1;
    out.write_frame("x", FrameStart::InPlace);
    out.write("y");
    EXPECT_EQ(out.pending_bytes(), 0u);
    context.poll();
  }
  std::signal(SIGPIPE, previous);
}

// When the terminal cannot be opened afresh (no /proc, no permission after
// su), only the descriptor shared with the shell is left, which must stay
// blocking: a thread writes, and the caller still never waits for it.
TEST(TerminalOut, WithoutAFreshDescriptorAThreadWritesAndTheCallerNeverWaits) {
  std::signal(SIGPIPE, SIG_IGN);
  StalledPipe pipe;
  ::fcntl(pipe.writer, F_SETFL, ::fcntl(pipe.writer, F_GETFL) & ~O_NONBLOCK);
  const int flags = ::fcntl(pipe.writer, F_GETFL);
  asio::io_context context;
  {
    alert_monitor_tui::app::TerminalOut out(context.get_executor(), pipe.writer,
                                            [](int) noexcept { return -1; });
    // Nobody reads: every frame is accepted at once, and what waits stays
    // bounded (the frame in progress and the newest).
    for (char fill = 'a'; fill <= 'z'; ++fill) {
      out.output().write_frame(frame(fill, 3 * PIPE_CAPACITY), FrameStart::InPlace);
    }
    EXPECT_LE(out.pending_bytes(), 2u * 3 * PIPE_CAPACITY);
    EXPECT_EQ(::fcntl(pipe.writer, F_GETFL), flags) << "the shared descriptor's flags changed";

    // The reader catches up: the newest frame arrives whole, last.
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline &&
           !bytes.ends_with(frame('z', 3 * PIPE_CAPACITY))) {
      char buffer[8192];
      pollfd p{pipe.reader, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        const ssize_t n = ::read(pipe.reader, buffer, sizeof buffer);
        if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
      }
    }
    EXPECT_TRUE(bytes.ends_with(frame('z', 3 * PIPE_CAPACITY)));
    EXPECT_LT(bytes.size(), 26u * 3 * PIPE_CAPACITY) << "stale frames were written";

    // Stalled again: leaving gives up after the terminal took nothing for a
    // while, without waiting for it.
    out.output().write_frame(frame('s', 3 * PIPE_CAPACITY), FrameStart::InPlace);
    out.finish({});
  }
  // The writing thread, blocked on the full pipe, ends with the reader. It
  // is detached and may write into the closed pipe after this test returns,
  // so SIGPIPE stays ignored for the rest of the run.
  ::close(pipe.reader);
  pipe.reader = -1;
  ::close(pipe.writer);
}

}  // namespace
