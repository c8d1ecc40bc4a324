#include "alert_monitor_tui/logging.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace alert_monitor_tui::logging;
using namespace std::chrono;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("logging_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Later tests must not write into this directory.
    install_logger({dir_ / "missing-dir" / "x.log", false});
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST(LogFormat, TimestampLevelAndMessage) {
  const auto time = sys_days{year{2025} / January / 15} + hours{14} + minutes{30} +
                    microseconds{123456} + nanoseconds{789};
  const struct {
    spdlog::level::level_enum level;
    bool color;
    const char* line;
  } cases[] = {
      {spdlog::level::info, false, "2025-01-15T14:30:00.123456Z  INFO Using WebSocket consumer\n"},
      {spdlog::level::warn, false, "2025-01-15T14:30:00.123456Z  WARN Using WebSocket consumer\n"},
      {spdlog::level::err, false, "2025-01-15T14:30:00.123456Z ERROR Using WebSocket consumer\n"},
      {spdlog::level::debug, false, "2025-01-15T14:30:00.123456Z DEBUG Using WebSocket consumer\n"},
      {spdlog::level::trace, false, "2025-01-15T14:30:00.123456Z TRACE Using WebSocket consumer\n"},
      {spdlog::level::info, true,
       "\x1b[2m2025-01-15T14:30:00.123456Z\x1b[0m \x1b[32m INFO\x1b[0m Using WebSocket consumer\n"},
      {spdlog::level::err, true,
       "\x1b[2m2025-01-15T14:30:00.123456Z\x1b[0m \x1b[31mERROR\x1b[0m Using WebSocket consumer\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_record(time, c.level, "Using WebSocket consumer", c.color), c.line);
  }
  EXPECT_EQ(format_record(sys_days{year{1970} / January / 1}, spdlog::level::info, "", false),
            "1970-01-01T00:00:00.000000Z  INFO \n");
}

// A message that quotes a broker or a server cannot forge a line or drive a
// terminal that shows the log; text escaped earlier stays as it was.
TEST(LogFormat, ControlCharactersInTheMessageAreEscaped) {
  const auto time = sys_days{year{2025} / January / 15};
  EXPECT_EQ(format_record(time, spdlog::level::err,
                          "refused: \x1b]0;title\x07\x1b[31m\nforged \xe2\x80\xae \\x1b", false),
            "2025-01-15T00:00:00.000000Z ERROR refused: \\x1b]0;title\\x07\\x1b[31m\\nforged "
            "\\u{202e} \\x1b\n");
}

TEST(LogFormat, NoColorTurnsColourOffOnlyWhenNonEmpty) {
  EXPECT_TRUE(color_wanted({}));
  EXPECT_TRUE(color_wanted({{"NO_COLOR", ""}}));
  EXPECT_FALSE(color_wanted({{"NO_COLOR", "1"}}));
  EXPECT_FALSE(color_wanted({{"NO_COLOR", "false"}}));
}

TEST_F(LogFile, AppendsInfoAndAboveToExistingContent) {
  const auto path = dir_ / "alert-monitor.log";
  std::ofstream(path) << "earlier line\n";
  ASSERT_TRUE(install_logger({path, false}));
  spdlog::trace("hidden trace");
  spdlog::debug("hidden debug");
  spdlog::info("Consumer created for queue: {}", "alert-monitor-terminal");
  spdlog::warn("warned");
  spdlog::error("Failed to listen for Ctrl+C: {}", "boom");

  const std::string text = read_all(path);
  const std::regex expected(
      "earlier line\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO Consumer created for queue: "
      "alert-monitor-terminal\n"
      "\\S+  WARN warned\n"
      "\\S+ ERROR Failed to listen for Ctrl\\+C: boom\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// Private whatever the umask: the log quotes message texts.
TEST_F(LogFile, NewFileIsCreatedOwnerOnly) {
  const auto path = dir_ / "new.log";
  const mode_t old_mask = ::umask(022);
  const bool opened = install_logger({path, true});
  ::umask(old_mask);
  ASSERT_TRUE(opened);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  spdlog::info("coloured");
  EXPECT_NE(read_all(path).find("\x1b[32m INFO\x1b[0m coloured\n"), std::string::npos);

  // A log left readable by others (an earlier version made it so) is made
  // private, its content kept.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(install_logger({path, false}));
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NE(read_all(path).find("coloured"), std::string::npos);
}

// A symbolic link, a FIFO, a directory, an unwritable place, a file with a
// second hard link or one that belongs to another user (prepared by someone
// who wants to read our log): no log at all, nothing written, and no hang.
TEST_F(LogFile, UnusablePathsLeaveTheLoggerSilent) {
  const auto target = dir_ / "target.txt";
  std::ofstream(target) << "untouched\n";
  const auto link = dir_ / "link.log";
  fs::create_symlink(target, link);
  const auto fifo = dir_ / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const auto hard_link = dir_ / "hard.log";
  fs::create_hard_link(target, hard_link);
  std::vector<fs::path> paths = {link, fifo, dir_, dir_ / "no-such-dir" / "x.log", hard_link};
  // Only root can give a file away; as another user the case cannot be made.
  const auto foreign = dir_ / "foreign.log";
  if (::geteuid() == 0) {
    std::ofstream(foreign) << "untouched\n";
    ASSERT_EQ(::chmod(foreign.c_str(), 0666), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);  // nobody
    paths.push_back(foreign);
  }

  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(install_logger({path, false}));
    spdlog::error("must not appear anywhere");
    EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::off);
  }
  EXPECT_EQ(read_all(target), "untouched\n");
  if (::geteuid() == 0) {
    EXPECT_EQ(read_all(foreign), "untouched\n");
  }
}

// Whatever a call site passes, one record quotes a bounded text: a longer
// message is cut, between two characters, with a note of its size.
TEST(LogFormat, LongMessagesAreCutWithTheirSize) {
  const auto time = sys_days{year{2025} / January / 15};
  const std::string prefix = "2025-01-15T00:00:00.000000Z  INFO ";
  const std::string exact(MAX_RECORD_MESSAGE_BYTES, 'x');
  EXPECT_EQ(format_record(time, spdlog::level::info, exact, false).size(),
            prefix.size() + exact.size() + 1);

  std::string message(MAX_RECORD_MESSAGE_BYTES - 1, 'x');
  message += "\xE2\x82\xAC";  // a euro sign across the limit
  message += std::string(50'000, 'y');
  const std::string line = format_record(time, spdlog::level::info, message, false);
  EXPECT_EQ(line.substr(prefix.size()), std::string(MAX_RECORD_MESSAGE_BYTES - 1, 'x') +
                                            fmt::format("... ({} bytes)\n", message.size()));
}

TEST_F(LogFile, LinesFromManyThreadsNeverInterleave) {
  const auto path = dir_ / "threads.log";
  ASSERT_TRUE(install_logger({path, false}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i)
        spdlog::info("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream lines(read_all(path));
  const std::regex line_shape("\\S+Z  INFO thread \\d line \\d+ x{100}");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, line_shape)) << line;
  }
  EXPECT_EQ(count, 2000);
}

}  // namespace
