/*
 * Checks the message recorder with a sink in memory whose writes the test can hold, and with real
 * files opened by start_recording. on_message() queues a message, a writer passes the finished
 * lines to the sink, and stop() gives it time to end, so the recorded text is compared after
 * stop(). The in-memory tests cover a full queue and the file size limit; the file tests cover
 * permissions, refused paths and a write that fails half-way.
 */
#include "alert_monitor_tui/message_recorder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alert_monitor_core/record_line.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using alert_monitor_core::MessageOrigin;
using namespace alert_monitor_tui::recording;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A last line without its newline is counted like the others, so a caller that cares about a cut
// line has to look at the final byte as well.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A sink in memory whose writes can be held, as a stalled disk holds them.
class HeldSink final : public RecordSink {
 public:
  // Shared with the test, because the recorder takes the sink itself by unique_ptr. The mutex
  // guards the other fields.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    // Raised before append() waits, so the test can see that the writer has arrived in a held
    // write.
    int appends_started = 0;
    std::string text;
  };
  explicit HeldSink(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool append(std::string_view lines, std::string&) override {
    std::unique_lock lock(state_->mutex);
    ++state_->appends_started;
    state_->changed.notify_all();
    // Waiting gives the mutex up, so the test can take it to clear held.
    state_->changed.wait(lock, [&] { return !state_->held; });
    state_->text.append(lines);
    return true;
  }

 private:
  std::shared_ptr<State> state_;
};

// Empty messages count too: each entry costs its bookkeeping.
TEST(MessageRecorder, FullQueueDropsAndCountsWithoutWaiting) {
  for (const std::string body : {R"({"n":"0123456789012345678"})", ""}) {
    SCOPED_TRACE(body.size());
    zorvane_test::LogCapture log;
    auto state = std::make_shared<HeldSink::State>();
    state->held = true;
    RecorderSettings settings;
    settings.shown_name = "test.jsonl";
    // Room for four messages at this body's cost. One is in the writer's hands and three are
    // queued, so of the 20 that follow 17 are dropped.
    settings.max_queued_bytes = 4 * queued_cost(body.size());
    settings.warn_interval = 1h;  // one warning for the whole burst
    MessageRecorder recorder(std::make_unique<HeldSink>(state), settings);

    // The first message reaches the sink, which then stalls.
    recorder.on_message(MessageOrigin::Amqp, body);
    {
      std::unique_lock lock(state->mutex);
      // Waits until the writer is inside the held append(), so that the messages below meet a sink
      // that has already stalled.
      ASSERT_TRUE(state->changed.wait_for(lock, 10s, [&] { return state->appends_started == 1; }));
    }
    // The stalled writer keeps its message counted; three more fit.
    for (int i = 0; i < 20; ++i) recorder.on_message(MessageOrigin::Amqp, body);
    EXPECT_EQ(recorder.dropped(), 17u);
    // The warning is logged at the first drop, hence the 1; the other 16 fall inside the one-hour
    // interval.
    EXPECT_EQ(log.messages(spdlog::level::warn),
              std::vector<std::string>{
                  "Recording is behind: 1 message(s) dropped so far, the file is not keeping up"});

    {
      std::lock_guard lock(state->mutex);
      state->held = false;
    }
    state->changed.notify_all();
    // Called with the mutex free, since append() needs it to finish the held write and the three
    // queued messages.
    recorder.stop(10s);
    EXPECT_EQ(recorder.written(), 4u);
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(lines_of(state->text).size(), 4u);
  }
}

TEST(MessageRecorder, SizeLimitStopsRecordingWithOneWarning) {
  zorvane_test::LogCapture log;
  auto state = std::make_shared<HeldSink::State>();
  const std::string body = R"({"a":1})";
  // Only the length is used, so the count below relies on a line being as long whatever the first
  // argument is.
  const std::string line =
      alert_monitor_core::recording::record_line({}, MessageOrigin::WebSocket, body);
  RecorderSettings settings;
  settings.shown_name = "day.jsonl";
  // Room for three lines after what the file already held.
  settings.initial_file_bytes = 1000;
  // For a line of 100 bytes this is 1000 + 300 + 50 = 1350: the third line ends at 1300 and a
  // fourth would reach 1400. The spare half line keeps the limit clear of a line's end.
  settings.max_file_bytes = 1000 + 3 * line.size() + line.size() / 2;
  MessageRecorder recorder(std::make_unique<HeldSink>(state), settings);
  for (int i = 0; i < 10; ++i) {
    recorder.on_message(MessageOrigin::WebSocket, body);
    std::this_thread::sleep_for(1ms);  // spread the messages over several batches
  }
  ASSERT_TRUE(log.wait_for("Recording stopped", 1, 10s));
  // Sent after recording has stopped: these must add neither lines nor a second warning.
  for (int i = 0; i < 10; ++i) recorder.on_message(MessageOrigin::WebSocket, body);
  recorder.stop(10s);

  EXPECT_EQ(recorder.written(), 3u);
  EXPECT_EQ(log.count_containing("Recording stopped"), 1u) << log.dump();
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      fmt::format("Recording stopped: day.jsonl reached its size limit of {} bytes",
                                  settings.max_file_bytes)));
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(lines_of(state->text).size(), 3u);
}

class RecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("message_recorder_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RecordFile, AppendsLinesToAPrivateFile) {
  const fs::path path = dir_ / "day.jsonl";
  {
    std::ofstream(path) << "kept\n";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  auto recorder = start_recording(path);
  ASSERT_TRUE(recorder) << recorder.error().message();
  (*recorder)->on_message(MessageOrigin::Amqp, R"({"n":1})");
  (*recorder)->on_message(MessageOrigin::WebSocket, "not json\n");
  (*recorder)->stop(10s);
  const auto lines = lines_of(read_all(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "kept");
  EXPECT_NE(lines[1].find(R"("source":"amqp","message":{"n":1}})"), std::string::npos);
  // A body that is not JSON is stored as a JSON string, its newline escaped, so one message stays
  // one line.
  EXPECT_NE(lines[2].find(R"("source":"websocket","message":"not json\n"})"), std::string::npos);

  const fs::path created = dir_ / "new.jsonl";
  // With a umask of 0 the 0600 checked below must come from the recorder itself. The umask belongs
  // to the whole process, so it is put back at once.
  const mode_t old_umask = ::umask(0);
  auto fresh = start_recording(created);
  ::umask(old_umask);
  ASSERT_TRUE(fresh);
  struct stat status {};
  ASSERT_EQ(::stat(created.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// An existing file that others may read is made private before anything is
// written to it.
TEST_F(RecordFile, AnExistingFileOthersMayReadIsMadePrivate) {
  for (const mode_t mode : {0644, 0660, 0606, 0700}) {
    const fs::path path = dir_ / fmt::format("mode-{:o}.jsonl", mode);
    std::ofstream(path) << "kept\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto recorder = start_recording(path);
    ASSERT_TRUE(recorder) << recorder.error().message();
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The owner's bits stay and the rest go: 0644 becomes 0600, 0700 stays 0700.
    EXPECT_EQ(status.st_mode & 0777, mode & 0700) << fmt::format("{:o}", mode);
  }
}

// A write that fails part-way (the file may grow no further: a full disk,
// here the file size limit) is cut back to the last whole line, and
// recording stops; the next recording appends to whole lines.
TEST_F(RecordFile, AFailedWriteLeavesOnlyWholeLines) {
  zorvane_test::LogCapture log;
  const fs::path path = dir_ / "full.jsonl";
  std::ofstream(path) << "kept\n";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string body(100, 'x');
  const std::size_t line_size =
      alert_monitor_core::recording::record_line({}, MessageOrigin::Amqp, body).size();
  // Room for "kept" and one and a half lines.
  const rlim_t limit = 5 + line_size + line_size / 2;
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default; ignored, it leaves
  // write() to fail with EFBIG.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so an ordinary user can raise it again afterwards.
  small.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  {
    auto recorder = start_recording(path);
    ASSERT_TRUE(recorder) << recorder.error().message();
    // Queued together, so that one write carries them and stops part-way.
    for (int i = 0; i < 3; ++i) (*recorder)->on_message(MessageOrigin::Amqp, body);
    ASSERT_TRUE(log.wait_for("Recording stopped", 1, 10s));
    (*recorder)->stop(10s);
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  const std::string text = read_all(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << text;
  const auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "kept");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The closing quote and brace right after all 100 x show that the line was not cut.
    EXPECT_NE(lines[i].find(body + "\"}"), std::string::npos) << lines[i];
  }
  EXPECT_EQ(log.count_containing("Recording stopped: writing"), 1u) << log.dump();
}

TEST_F(RecordFile, RefusesWhatAnotherCouldReadOrRedirect) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "";
  fs::create_symlink(target, dir_ / "link");
  fs::create_hard_link(target, dir_ / "second-name");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir_ / "dir");

  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"link", "it is a symbolic link"},
      {"second-name", "it has more than one hard link"},
      {"fifo", "it is not a regular file"},
      {"dir", "Is a directory"},
      {"missing/x.jsonl", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    auto refused = start_recording(path);
    ASSERT_FALSE(refused);
    // The chain runs from the outer message, with the path, to the cause; in the last two cases
    // the cause is the system's own error text.
    const std::vector<std::string> chain{"Failed to open record file " + path.string(), c.reason};
    EXPECT_EQ(refused.error().chain(), chain);
  }
  // Both the link and the second name lead to this file, so it would show anything written through
  // either.
  EXPECT_EQ(read_all(target), "");
}

TEST_F(RecordFile, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const fs::path path = dir_ / "theirs.jsonl";
  std::ofstream(path) << "";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto refused = start_recording(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain().back(), "it is owned by another user");
}

}  // namespace
