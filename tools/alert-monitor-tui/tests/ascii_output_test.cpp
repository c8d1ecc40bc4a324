// The box in plain ASCII for a locale that is not UTF-8.
#include "alert_monitor_tui/ascii_output.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "alert_monitor_tui/display.h"

namespace alert_monitor_tui::display {
namespace {

TEST(AsciiFallback, BoxCharactersBecomeLinesOtherCharactersQuestionMarksPerCell) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII and escapes kept", "\r\x1b[K\x1b[36mAB c~\x1b[0m\n",
       "\r\x1b[K\x1b[36mAB c~\x1b[0m\n"},
      {"borders", "\u250c\u2500 ALERTS \u2500\u2510", "+- ALERTS -+"},
      {"sides and bottom", "\u2502 x \u2502\u2514\u2500\u2518", "| x |+-+"},
      {"junctions", "\u251c\u2524\u252c\u2534\u253c", "+++++"},
      {"one per narrow character", "Caf\xc3\xa9 \xe2\x80\xa6 \xef\xbf\xbd", "Caf? ? ?"},
      {"two for a wide one", "\xe6\x97\xa5\xe6\x9c\xacx", "????x"},
      {"none for a combining mark", "e\xcc\x81x", "ex"},
      {"invalid pieces", "a\xff\xe2\x94z", "a??z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_ascii(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(AsciiFallback, Utf8CodesetNames) {
  for (const char* name : {"UTF-8", "utf8", "UTF8", "utf-8"}) EXPECT_TRUE(is_utf8_codeset(name));
  for (const char* name : {"ANSI_X3.4-1968", "ISO-8859-1", "", "UTF-16"}) {
    EXPECT_FALSE(is_utf8_codeset(name)) << name;
  }
}

class Capture final : public TerminalOutput {
 public:
  void write(std::string_view bytes) noexcept override { text.append(bytes); }
  void flush() noexcept override {}
  std::string text;
};

TEST(AsciiFallback, EveryLineOfTheBoxIs102ColumnsOfPlainAscii) {
  alert_monitor_core::config::Config config;  // standard mode, three lines
  config.display.audio_alerts = false;
  Capture out_capture, err_capture;
  AsciiOutput out(out_capture), err(err_capture);
  TerminalDisplay display(config, out, err, [] { return zorvane_types_core::LocalDateTime{}; });
  display.print_header();
  alert_monitor_core::formatter::AlertRow row;
  row.symbol = "\xc3\x84\xe6\x97\xa5";  // Ä and a wide character
  row.tier = zorvane_types_core::QualityTier::A;
  row.country = "\xc3\x9c";
  row.company_name = "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale \xe6\xa0\xaa\xe5\xbc\x8f";
  display.add_alert(row);
  row.has_breaking_news = true;
  row.news_headline = "\xe2\x80\x9cQuoted\xe2\x80\x9d \xe2\x86\x91 10%";
  const zorvane_types_core::TextList keywords{"\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"};
  row.breaking_news_keywords = keywords;
  display.add_alert(row);
  display.render();

  const std::string screen =
      std::regex_replace(out_capture.text, std::regex("\x1b\\[[0-9;?]*[A-Za-z]|\r"), "");
  std::vector<std::string> box;
  for (std::size_t start = 0, end; (end = screen.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = screen.substr(start, end - start);
    if (!line.empty()) box.push_back(line);
  }
  ASSERT_GE(box.size(), 9u);  // top, header, 2 × 3 body lines, bottom
  for (const auto& line : box) {
    EXPECT_EQ(line.size(), 102u) << line;
    for (const char c : line) ASSERT_TRUE(c >= 0x20 && c <= 0x7e) << line;
    EXPECT_TRUE((line.front() == '|' && line.back() == '|') ||
                (line.front() == '+' && line.back() == '+'))
        << line;
  }
  EXPECT_EQ(box.front().substr(0, 11), "+- ALERTS -");
  for (const char c : err_capture.text) ASSERT_LT(static_cast<unsigned char>(c), 0x80);
}

}  // namespace
}  // namespace alert_monitor_tui::display
