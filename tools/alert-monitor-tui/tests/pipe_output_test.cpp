// The pipe mode: the JSON line of an alert, which events become lines, and
// the writer toward a reader that stalls or goes away.
#include "alert_monitor_tui/pipe_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <csignal>
#include <limits>
#include <string>
#include <vector>

#include "alert_monitor_core/row_builder.h"
#include "alert_monitor_tui/alert_json_line.h"
#include "alert_monitor_tui/line_writer.h"
#include "zorvane_types_core/datetime.h"

namespace {

using namespace alert_monitor_tui::pipe_output;
using alert_monitor_core::formatter::AlertRow;
using alert_monitor_core::formatter::from_evaluated;
using zorvane_types_core::QualityTier;
namespace events = alert_monitor_core::events;

AlertRow sample_row() {
  AlertRow row;
  row.timestamp.utc = *zorvane_types_core::parse_rfc3339("2024-03-01T14:30:05.25Z");
  row.timestamp.utc_offset_seconds = 3600;  // the line is in UTC whatever the zone
  row.symbol = "AAPL";
  row.alert_type = zorvane_types_alerts::AlertType::VolumeAcceleration;
  row.price = 187.2;
  row.move_percent = -4.5;
  row.volume = 1234567;
  row.volume_ratio = 2.5;
  row.tier = QualityTier::A;
  row.recommendation = zorvane_types_alerts::TradeRecommendation::Take;
  return row;
}

TEST(AlertJsonLine, EveryFieldUnderItsNameAbsentOnesNull) {
  AlertRow row = sample_row();
  EXPECT_EQ(alert_json_line(row, RowSource::Websocket, false),
            R"({"time":"2024-03-01T14:30:05.250+00:00","symbol":"AAPL",)"
            R"("alert_type":"volume_acceleration","tier":"A","price":187.2,)"
            R"("change_percent":-4.5,"volume":1234567,"volume_ratio":2.5,"country":null,)"
            R"("float_shares":null,"short_percent":null,"news_headline":null,)"
            R"("news_keywords":[],"recommendation":"TAKE","source":"websocket","late":false})"
            "\n");

  row.country = "US";
  row.float_shares = 12300000;
  row.short_percent = 4.25;
  row.news_headline = "FDA approves";
  const zorvane_types_core::TextList keywords{"fda", "merger"};
  row.breaking_news_keywords = keywords;
  row.price = std::numeric_limits<double>::quiet_NaN();  // JSON has no number for it
  row.volume_ratio = std::numeric_limits<double>::infinity();
  const std::string line = alert_json_line(row, RowSource::Amqp, true);
  for (const char* part :
       {R"("price":null,)", R"("volume_ratio":null,"country":"US","float_shares":12300000,)",
        R"("short_percent":4.25,"news_headline":"FDA approves","news_keywords":["fda","merger"],)",
        R"("source":"amqp","late":true})"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
  }
}

TEST(AlertJsonLine, HostileTextsStillGiveOneValidJsonLine) {
  const struct {
    const char* name;
    std::string text;
    std::string read_back;  // what a JSON reader gets
  } cases[] = {
      {"quotes and backslash", R"(A"B\C)", R"(A"B\C)"},
      {"line breaks and controls", "A\nB\r\x01\x1b[2J\x7f", "A\nB\r\x01\x1b[2J\x7f"},
      {"invalid UTF-8", "A\xff\xc3(B", "A\xEF\xBF\xBD\xEF\xBF\xBD(B"},
      {"non-ASCII kept", "Caf\xc3\xa9 \xe2\x86\x91", "Caf\xc3\xa9 \xe2\x86\x91"},
  };
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertRow row = sample_row();
    row.symbol = c.text;
    row.news_headline = c.text;
    const zorvane_types_core::TextList keywords{c.text};
    row.breaking_news_keywords = keywords;
    const std::string line = alert_json_line(row, RowSource::Websocket, false);
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    simdjson::dom::element object;
    ASSERT_EQ(parser.parse(line).get(object), simdjson::SUCCESS) << line;
    EXPECT_EQ(std::string_view(object["symbol"]), c.read_back);
    EXPECT_EQ(std::string_view(object["news_headline"]), c.read_back);
    EXPECT_EQ(std::string_view(object["news_keywords"].at(0)), c.read_back);
  }
}

TEST(PipeOutput, AlertsAtOrAboveTheTierBecomeLinesOtherEventsNone) {
  zorvane_types_alerts::EvaluatedAlert evaluated;
  evaluated.enriched.alert.symbol = "EVAL";
  evaluated.enriched.quality_tier = QualityTier::B;
  AlertRow below = sample_row();
  below.tier = QualityTier::C;

  auto late = line_for_event(events::Evaluated{from_evaluated(evaluated), true}, QualityTier::B);
  ASSERT_TRUE(late);
  EXPECT_NE(late->find(R"("symbol":"EVAL")"), std::string::npos);
  EXPECT_NE(late->find(R"("source":"amqp","late":true})"), std::string::npos);
  auto row = line_for_event(events::Row{sample_row()}, QualityTier::B);
  ASSERT_TRUE(row);
  EXPECT_NE(row->find(R"("source":"websocket","late":false})"), std::string::npos);

  EXPECT_FALSE(line_for_event(events::Evaluated{from_evaluated(evaluated), false}, QualityTier::A));
  EXPECT_FALSE(line_for_event(events::Row{below}, QualityTier::B));
  EXPECT_FALSE(line_for_event(events::Connected{}, QualityTier::C));
  EXPECT_FALSE(line_for_event(events::Disconnected{"refused", std::nullopt}, QualityTier::C));
  EXPECT_FALSE(line_for_event(events::News{}, QualityTier::C));
}

// A pipe whose write end is the writer's own, non-blocking.
class PipeWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = fds[0];
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    write_end_ = fds[1];
  }
  void TearDown() override {
    if (read_end_ >= 0) ::close(read_end_);
  }
  // Everything the pipe holds now.
  std::string read_all() {
    std::string text;
    ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
    char buffer[65536];
    for (ssize_t n; (n = ::read(read_end_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

  boost::asio::io_context context_;
  int read_end_ = -1;
  int write_end_ = -1;
  std::vector<WriteEnd> ends_;
};

TEST_F(PipeWriter, AStalledReaderCostsWholeDroppedLinesThenGetsTheRestInOrder) {
  LineWriterSettings settings;
  settings.max_pending_bytes = 4096;
  LineWriter writer(
      context_.get_executor(), write_end_, true,
      [this](WriteEnd end, const std::string&) { ends_.push_back(end); }, settings);
  // Far more than the pipe (64 KiB) and the buffer hold together.
  const std::string body(99, 'x');
  constexpr int LINES = 2000;
  for (int i = 0; i < LINES; ++i) writer.write_line(std::to_string(i) + body + "\n");
  EXPECT_GT(writer.dropped(), 0u);
  EXPECT_LE(writer.pending_bytes(), settings.max_pending_bytes);

  // The reader catches up: the waiting lines follow once the pipe has room.
  std::string received = read_all();
  for (int round = 0; round < 100 && writer.pending_bytes() > 0; ++round) {
    context_.run_for(std::chrono::milliseconds(10));
    received += read_all();
  }
  EXPECT_EQ(writer.pending_bytes(), 0u);
  std::size_t lines = 0;
  long previous = -1;
  for (std::size_t start = 0; start < received.size();) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a cut line";
    const std::string line = received.substr(start, end - start);
    const long number = std::stol(line);
    EXPECT_EQ(line, std::to_string(number) + body);
    EXPECT_GT(number, previous);
    previous = number;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines + writer.dropped(), static_cast<std::size_t>(LINES));
  EXPECT_TRUE(ends_.empty());
}

TEST_F(PipeWriter, AReaderGoneEndsTheWriterOnceOnTheNextLine) {
  LineWriter writer(context_.get_executor(), write_end_, true,
                    [this](WriteEnd end, const std::string&) { ends_.push_back(end); });
  writer.write_line("first\n");
  EXPECT_EQ(read_all(), "first\n");
  ::close(read_end_);
  read_end_ = -1;
  writer.write_line("second\n");
  writer.write_line("third\n");
  EXPECT_TRUE(writer.ended());
  EXPECT_EQ(ends_, std::vector<WriteEnd>{WriteEnd::ReaderGone});
}

}  // namespace
