/*
 * Drives a terminal display with alert rows, news, keys, resizes and connection changes, and
 * checks the bytes it sends to the terminal. The display writes into two capturing outputs and
 * reads a fixed clock, so whole frames can be compared with lines assembled by the helpers, while
 * single lines and footers are also taken straight from the frame builder. Many checks look at the
 * latest captured write, which works because a frame is one write; tests reset the capture before
 * the step they examine. The last tests cover the automatic wrapping guard and output to real
 * descriptors.
 */
#include "alert_monitor_tui/display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alert_monitor_tui/auto_wrap.h"
#include "alert_monitor_tui/display_frame.h"
#include "alert_monitor_tui/keys.h"
#include "alert_monitor_tui/terminal_text.h"
#include "alert_monitor_tui/view_state.h"

namespace alert_monitor_tui::display {
namespace {

using alert_monitor_core::config::Config;
using zorvane_types_alerts::AlertType;
using zorvane_types_core::LocalDateTime;
using zorvane_types_core::QualityTier;
using zorvane_types_core::UtcDateTime;

// Terminal bytes, spelled out so that expectations read like the screen.
const std::string ESC = "\x1b";
// Erases from the cursor to the end of the line. Every frame line starts with CR and this
// sequence, so nothing of a longer line drawn there before stays visible.
const std::string EL = ESC + "[K";
// Ends colour, bold, dim and reverse video all at once, which is why a highlighted row has to
// switch reverse video on again after it.
const std::string RS = ESC + "[0m";
const std::string BOLD = ESC + "[1m";
const std::string DIM = ESC + "[2m";
const std::string GREEN = ESC + "[92m";
const std::string YELLOW = ESC + "[93m";
const std::string RED = ESC + "[91m";
const std::string BLUE = ESC + "[94m";
const std::string MAGENTA = ESC + "[95m";
// The one colour from the normal range; the others are from the bright range. A search for colour
// sequences therefore has to look for both ESC[3 and ESC[9.
const std::string CYAN = ESC + "[36m";
const std::string V = "\u2502";  // │
const std::string H = "\u2500";  // ─
// The replacement character, drawn for a control character or an invalid byte. It takes three
// bytes but one cell, so widths of text holding it must be counted in cells.
const std::string FFFD = "\uFFFD";

// Takes a string and not a char because the box characters and wide letters repeated here are
// several bytes long in UTF-8.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ASCII text padded on the right to `width`.
std::string left(const std::string& text, std::size_t width) {
  // The comparison comes before the subtraction because both sizes are unsigned: for text longer
  // than width the difference would wrap round to a huge count.
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// The text must fill 99 cells: with the two borders and the blank after the left one that makes
// the 102 columns of the box. Colour sequences in the text take no cells.
std::string row_line(const std::string& text) {
  return "\r" + EL + CYAN + V + RS + " " + text + CYAN + V + RS + "\n";
}

const std::string BLANK_LINE = "\r" + EL + "\n";
// One corner, one line character, the eight columns of the title, 91 more line characters and the
// other corner make 102 columns.
const std::string TOP_BORDER =
    "\r" + EL + CYAN + "\u250c" + H + " ALERTS " + repeat(H, 91) + "\u2510" + RS + "\n";
const std::string HEADER_LINE =
    row_line(DIM +
             "(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  "
             "BARTIME NEWS        " +
             RS);
// Both borders and the 100 blanks share one colour run, so unlike a row line there is no reset
// until the end.
const std::string PADDING_LINE = "\r" + EL + CYAN + V + std::string(100, ' ') + V + RS + "\n";

std::string footer(const std::string& status) {
  // 100 is the room between the corners. When the rest is odd the extra line character goes to the
  // right: a status of 35 columns leaves 65, drawn as 32 before it and 33 after. The status is
  // measured in bytes, so it must be ASCII.
  const std::size_t pad = status.size() > 100 ? 0 : 100 - status.size();
  return "\r" + EL + CYAN + "\u2514" + repeat(H, pad / 2) + DIM + status + CYAN +
         repeat(H, pad - pad / 2) + "\u2518" + RS + "\n";
}

// Cells a person sees on a line: SGR and EL sequences, CR and LF take none.
std::size_t visible_columns(const std::string& line) {
  std::string text;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Skips to the letter that ends the sequence, and the loop's own increment then steps over
    // that letter. This suits sequences such as ESC[92m, but not a title sequence, whose text
    // holds letters of its own.
    if (line[i] == '\x1b') {
      while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
      continue;
    }
    if (line[i] == '\r' || line[i] == '\n') continue;
    text += line[i];
  }
  // The remaining text is measured as a whole and not byte by byte, so multi-byte, wide and
  // combining characters are counted properly.
  return terminal_text::cell_width(text);
}

UtcDateTime utc_seconds(std::int64_t seconds) {
  return UtcDateTime(std::chrono::seconds(seconds));
}

// 2024-03-01T13:30:00Z, shown as 14:30:00 with a one-hour offset.
constexpr std::int64_t ALERT_TIME = 1709299800;
constexpr std::int32_t OFFSET = 3600;

// Row times and the fixture's clock both pass through here, so they are shown with the same
// one-hour offset.
LocalDateTime local(std::int64_t seconds) {
  return {utc_seconds(seconds), OFFSET};
}

// A row whose every value sits at its column's nominal width.
AlertRow sample_row(std::string symbol = "AAPL", QualityTier tier = QualityTier::A) {
  AlertRow row;
  row.timestamp = local(ALERT_TIME);
  // One minute before the alert, so the two time columns show different values, 14:30:00 and
  // 14:29:00, and cannot be mixed up unnoticed.
  row.bar_timestamp = local(ALERT_TIME - 60);
  row.symbol = std::move(symbol);
  row.alert_type = AlertType::HodBreak;
  row.alert_type_code = U'H';
  row.alert_type_display = "HOD Break";
  row.price = 10.5;
  row.move_percent = 5.0;
  row.volume_display = "1.2M";
  // Three decimals make the rounding visible: the row shows 3.5x and the detail view 3.46x.
  row.volume_ratio = 3.456;
  row.tier = tier;
  // Derived from the tier so that the letter drawn and the colour chosen for the tier agree. A
  // test that changes the tier should pass it in here and not set the field afterwards.
  row.tier_display = zorvane_types_core::wire_name(tier);
  row.country = "US";
  row.float_display = "12.3M(15%)";
  row.reverse_split_date = utc_seconds(1708387200);  // 2024-02-20T00:00:00Z
  row.company_name = "Apple Inc.";
  row.sector = "Technology";
  row.industry = "Consumer Electronics";
  row.data_source = "polygon";
  row.own_texts();
  return row;
}

// The two greens at the front have different causes: the type letter is green for its alert type,
// the symbol for its tier. The twelve blanks at the end are the empty news column. The columns add
// up to the 99 cells row_line expects.
const std::string SAMPLE_DATA_LINE =
    row_line(DIM + "(14:30:00)" + RS + "  " + GREEN + "H" + RS + " " + GREEN + "AAPL  " + RS +
             "   $10.50   +5.00%   1.2M(  3.5x)  US  12.3M(15%) 02/20 " + GREEN + "A" + RS + " " +
             DIM + "14:29:00" + RS + " " + std::string(12, ' '));
// The 14 blanks put the text under the symbol: ten cells for the time, two blanks, the type letter
// and one blank. With the 85 cells of text the line again has 99.
const std::string SAMPLE_COMPANY_LINE =
    row_line(DIM + std::string(14, ' ') +
             left("Apple Inc. | Technology/Consumer Electronics | polygon", 85) + RS);

// Keeps every write as an element of its own, so tests can check not only the bytes but also how
// many writes carried them.
class CaptureOutput final : public TerminalOutput {
 public:
  // The bytes are copied, since the view is only known to be valid during the call.
  void write(std::string_view bytes) noexcept override { writes.emplace_back(bytes); }
  void flush() noexcept override { ++flushes; }

  std::string bytes() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  // Forgets only what was captured. The display keeps its rows, its view and its idea of the box
  // height, so the next frame is still drawn over the previous one.
  void reset() {
    writes.clear();
    flushes = 0;
  }

  std::vector<std::string> writes;
  int flushes = 0;
};

// The defaults let every tier through, hold more rows than most tests add and leave the bell on.
// As sample_row makes tier-A rows by default, a frame drawn for one starts with the bell
// character.
Config make_config(std::uint64_t display_lines = 3, DisplayMode mode = DisplayMode::Standard,
                   std::string min_tier = "C", std::uint64_t max_alerts = 1000, bool audio = true) {
  Config config;
  config.display.display_lines = display_lines;
  config.display.display_mode = mode;
  config.display.min_tier = std::move(min_tier);
  config.display.max_alerts = max_alerts;
  config.display.audio_alerts = audio;
  return config;
}

// A display writing into captured sinks, its clock fixed at 14:30:05.
struct DisplayFixture {
  explicit DisplayFixture(const Config& config)
      : display(config, out, err, [] { return local(ALERT_TIME + 5); }) {}

  // The outputs are declared before the display because members are constructed in this order and
  // destroyed in reverse: the display is handed both of them and must not outlive them.
  CaptureOutput out;
  CaptureOutput err;
  TerminalDisplay display;
};

// The blanks at both ends belong to the text and count when the footer centres it. The time is the
// fixture's fixed clock, five seconds after the alert.
std::string status(std::size_t count, const char* mode = "standard") {
  return " 14:30:05 - " + std::to_string(count) + " alerts (" + mode + ") - q ";
}

// Splits a frame after its cursor-up sequence into its lines (LF kept).
std::vector<std::string> frame_lines(const std::string& frame) {
  std::vector<std::string> lines;
  // Relies on the first capital A being the one that ends the cursor-up sequence: a bell may come
  // before it, a legend or a title may not. For a screen drawn afresh, last_frame has to cut the
  // frame out first.
  std::size_t start = frame.find('A') + 1;
  while (start < frame.size()) {
    // Each pass takes the text up to the next LF, so the frame passed in must end with one.
    const std::size_t end = frame.find('\n', start);
    lines.push_back(frame.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// One line as the frame builder draws it.
std::string data_line(const AlertRow& row) {
  FrameBuilder builder;
  FrameBuffer line;
  builder.append_data_line(line, row);
  // The text is copied out before the buffer, a local variable, is destroyed.
  return std::string(line.view());
}

// The line under the data line in standard mode. It carries the headline when the row has breaking
// news and the company text otherwise.
std::string second_line(const AlertRow& row) {
  FrameBuilder builder;
  FrameBuffer line;
  builder.append_second_line(line, row);
  return std::string(line.view());
}

// ---------------------------------------------------------------------------
// Legend, reserved lines, frame geometry, erasing

TEST(TerminalDisplay, HeaderWritesLegendToStandardErrorAndReservesTheFrame) {
  // Three rows of two lines each plus the four fixed lines (blank line, top border, header,
  // footer) give the ten lines expected on standard output.
  DisplayFixture f(make_config(3, DisplayMode::Standard));
  f.display.print_header();
  const std::string legend =
      BOLD + "Alert Monitor" + RS + "\n" + DIM + "Monitoring: zorvane.alerts.evaluated" + RS +
      "\n" + "\n" + DIM + "Alert Types:" + RS + "\n" + "  " + GREEN + "H" + RS + " HOD Break  " +
      RED + "L" + RS + " LOD Break  " + BLUE + "V" + RS + " Vol Accel  " + MAGENTA + "T" + RS +
      " Top Rev  " + CYAN + "B" + RS + " Bot Rev\n" + "\n" + DIM + "Quality Tiers:" + RS + "\n" +
      "  " + GREEN + "A" + RS + " High  " + YELLOW + "B" + RS + " Medium  " + DIM + "C" + RS +
      " Low\n" + "\n" + DIM + "Columns:" + RS + "\n" + "  RS = Reverse Split Date (if recent)\n" +
      "  NEWS = Breaking News Keywords\n" + "\n";
  EXPECT_EQ(f.err.bytes(), legend);
  // The legend goes to the other output, so standard output gets nothing but line feeds here. They
  // make room below the cursor, which the cursor-up sequence of the first frame then climbs over.
  EXPECT_EQ(f.out.bytes(), std::string(10, '\n'));
}

TEST(TerminalDisplay, EveryOperationMovesOverExactlyTheFrameHeight) {
  struct Case {
    std::uint64_t lines;
    DisplayMode mode;
    std::size_t height;
  };
  // The height is four plus the display lines, counted twice in standard mode: 4 + 3 * 2 = 10, 4 +
  // 3 = 7 in compact mode, 4 + 0 = 4 and 4 + 12 * 2 = 28.
  for (const Case c : {Case{3, DisplayMode::Standard, 10}, Case{3, DisplayMode::Compact, 7},
                       Case{0, DisplayMode::Standard, 4}, Case{12, DisplayMode::Standard, 28}}) {
    SCOPED_TRACE(c.height);
    DisplayFixture f(make_config(c.lines, c.mode));
    EXPECT_EQ(f.display.frame_height(), c.height);
    const std::string up = ESC + "[" + std::to_string(c.height) + "A";

    f.display.print_header();
    EXPECT_EQ(f.out.bytes(), std::string(c.height, '\n'));

    for (int rows = 0; rows < 2; ++rows) {  // empty, then one row held
      f.out.reset();
      f.display.render();
      ASSERT_EQ(f.out.writes.size(), 1u) << "a frame is one write";
      const std::string frame = f.out.bytes();
      // rfind with position 0 can match only at the very start, so this asks whether the frame
      // begins with the sequence without searching the rest.
      EXPECT_EQ(frame.rfind(up, 0), 0u);
      // As many line feeds as lines climbed bring the cursor back to where it was. One more or
      // fewer and the box would creep down or up the screen with each frame.
      EXPECT_EQ(static_cast<std::size_t>(std::count(frame.begin(), frame.end(), '\n')), c.height);
      EXPECT_GE(f.out.flushes, 1);
      // Runs after the second pass too, so two rows are held when clear is checked below. Tier B
      // keeps the bell out.
      f.display.add_alert(sample_row("MSFT", QualityTier::B));
    }

    f.out.reset();
    f.display.clear();
    // Climbs to the top, erases line by line on the way down and climbs again, so the cursor ends
    // at the start of the freed area and not below it.
    EXPECT_EQ(f.out.bytes(), up + "\r" + repeat(EL + "\n", c.height) + up + "\r");
    EXPECT_EQ(f.display.alert_count(), 2u) << "clear keeps the rows";
  }
}

TEST(TerminalDisplay, EmptyRingRendersFrameWithPaddingAndZeroCount) {
  DisplayFixture f(make_config(1, DisplayMode::Standard));
  f.display.render();
  // One display line in standard mode reserves two body lines, and both are drawn as padding while
  // no row is held: 4 + 2 = 6 lines in all.
  EXPECT_EQ(f.out.bytes(), ESC + "[6A" + BLANK_LINE + TOP_BORDER + HEADER_LINE + PADDING_LINE +
                               PADDING_LINE + footer(status(0)));
  for (const std::string& line : frame_lines(f.out.bytes())) {
    // The blank line above the box has no cells; all the others must reach the right border.
    if (line == BLANK_LINE) continue;
    EXPECT_EQ(visible_columns(line), 102u) << line;
  }
}

// With no room for rows an added alert is still held, still counted in the footer and still rings.
TEST(TerminalDisplay, ZeroDisplayLinesDrawsOnlyTheFourFrameLines) {
  DisplayFixture f(make_config(0, DisplayMode::Compact));
  f.display.add_alert(sample_row());
  EXPECT_EQ(f.out.writes.back(), "\a" + ESC + "[4A" + BLANK_LINE + TOP_BORDER + HEADER_LINE +
                                     footer(status(1, "compact")));
}

// While the source is down the footer says so in yellow, centred like the
// normal one; a change of state redraws once, and connected again gives back
// the normal footer byte for byte.
TEST(TerminalDisplay, DisconnectedFooterTakesThePlaceOfTheMode) {
  // Without rows and with many: the count changes the length of the status text, and so the
  // padding on both sides of it.
  for (const std::size_t count : {0u, 123u}) {
    SCOPED_TRACE(count);
    DisplayFixture f(make_config(1, DisplayMode::Compact, "C", 1000, false));
    for (std::size_t i = 0; i < count; ++i) f.display.add_alert(sample_row());
    // Draws explicitly, since with a count of zero nothing has been written yet and there would be
    // no frame to compare with later.
    f.display.render();
    const std::string connected = f.out.writes.back();
    f.out.reset();

    f.display.set_connection(ConnectionStatus::disconnected());
    ASSERT_EQ(f.out.writes.size(), 1u) << "a change redraws at once";
    const std::string status =
        " 14:30:05 - " + std::to_string(count) + " alerts (disconnected) - q ";
    const std::size_t pad = 100 - status.size();
    // Built by hand because the footer helper draws its text dim, while a lost connection is shown
    // in yellow. The centring is the same.
    const std::string disconnected_footer = "\r" + EL + CYAN + "\u2514" + repeat(H, pad / 2) +
                                            YELLOW + status + CYAN + repeat(H, pad - pad / 2) +
                                            "\u2518" + RS + "\n";
    const auto lines = frame_lines(f.out.writes.back());
    EXPECT_EQ(lines.back(), disconnected_footer);
    EXPECT_EQ(visible_columns(lines.back()), 102u);
    EXPECT_EQ(f.display.connection().state, ConnectionStatus::State::Disconnected);

    f.out.reset();
    f.display.set_connection(ConnectionStatus::disconnected());
    // Reporting the state that is already shown must cost nothing, so a source that repeats itself
    // does not cause redraws.
    EXPECT_TRUE(f.out.writes.empty()) << "no change, no redraw";
    f.display.set_connection(ConnectionStatus::connected());
    ASSERT_EQ(f.out.writes.size(), 1u);
    EXPECT_EQ(f.out.writes.back(), connected);
  }
}

// The footer for each state of the source, from the pure frame function: the
// state text between the parentheses, yellow, centred, never wider than the
// box (a long reason is cut, never wrapped), outside text made safe, and the
// countdown taken from the retry time and the frame's clock.
TEST(FrameBuilder, FooterSaysWhyTheSourceIsDownAndWhenItRetries) {
  using Clock = ConnectionStatus::Clock;
  // An arbitrary fixed moment. No real clock is read, so the countdown texts do not depend on how
  // fast the test runs.
  const Clock::time_point now{std::chrono::hours(1000)};
  const auto in = [&](std::chrono::milliseconds ms) { return now + ms; };
  const std::string long_reason(300, 'x');
  // 120 cells but 180 bytes, and longer than the box, so cutting by bytes or by characters would
  // give a different result from cutting by cells.
  const std::string wide_reason = repeat("\u6f22", 60);  // 漢, two cells each
  struct Case {
    const char* name;
    ConnectionStatus status;
    std::string state;  // between the parentheses; empty: the connected footer
  };
  // The countdown is rounded up: 2100 ms reads 3 s and 4001 ms reads 5 s, while exactly 5 s stays
  // 5. A retry time equal to now reads "retrying", and without a retry time the text ends after
  // the reason.
  const Case cases[] = {
      {"connected: the mode, byte for byte", ConnectionStatus::connected(), ""},
      {"401 on the upgrade",
       ConnectionStatus::disconnected("401 Unauthorized", in(std::chrono::milliseconds(2100))),
       "disconnected: 401 Unauthorized, retry in 3 s"},
      {"refused port",
       ConnectionStatus::disconnected("connection refused", in(std::chrono::seconds(5))),
       "disconnected: connection refused, retry in 5 s"},
      {"silent peer",
       ConnectionStatus::disconnected("no heartbeat for 20 s", in(std::chrono::milliseconds(4001))),
       "disconnected: no heartbeat for 20 s, retry in 5 s"},
      {"retry time reached", ConnectionStatus::disconnected("connection refused", now),
       "disconnected: connection refused, retrying"},
      {"no retry of its own", ConnectionStatus::disconnected("server reports its feed down"),
       "disconnected: server reports its feed down"},
      {"nothing known", ConnectionStatus::disconnected(), "disconnected"},
      {"connecting", ConnectionStatus::connecting("10.0.0.2:5672"), "connecting to 10.0.0.2:5672"},
      {"control characters from the peer are made safe",
       ConnectionStatus::disconnected("40\x1b[2J1 \xff\r\nbad", in(std::chrono::seconds(1))),
       "disconnected: 40" + FFFD + "[2J1 " + FFFD + FFFD + FFFD + "bad, retry in 1 s"},
      {"a long reason is cut to fit",
       ConnectionStatus::disconnected(long_reason, in(std::chrono::seconds(5))),
       "disconnected: " + std::string(37, 'x') + "..., retry in 5 s"},
      {"a long target is cut to fit", ConnectionStatus::connecting(long_reason),
       "connecting to " + std::string(51, 'x') + "..."},
      {"wide characters are cut by cells",
       ConnectionStatus::disconnected(wide_reason, in(std::chrono::seconds(5))),
       "disconnected: " + repeat("\u6f22", 18) + "..., retry in 5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRows rows(1);
    rows.push_front(sample_row());
    // The layout takes the address of the status, so the status must live until the frame is
    // built; here it belongs to the case being tested.
    FrameLayout layout{1, DisplayMode::Compact, &c.status, now};
    FrameBuilder builder;
    FrameBuffer frame;
    builder.append_frame(frame, rows, layout, local(ALERT_TIME + 5));
    const auto lines = frame_lines(std::string(frame.view()));
    const std::string& last = lines.back();
    EXPECT_EQ(visible_columns(last), 102u) << last;
    if (c.state.empty()) {
      EXPECT_EQ(last, footer(status(1, "compact")));
      continue;
    }
    const std::string text = " 14:30:05 - 1 alerts (" + c.state + ") - q ";
    // Counted in cells because the replacement and wide characters take three bytes each; the byte
    // count would make the expected padding too short.
    const std::size_t cells = terminal_text::cell_width(text);
    // At least four columns stay for the line, two on each side. The fixed text takes 28 cells
    // here, so a state may take 68: 14 for "disconnected: ", 37 of the reason, 3 dots and 14 for
    // ", retry in 5 s". With wide characters 18 fit and give 67, as a nineteenth would need 69.
    ASSERT_LE(cells, 96u);
    const std::size_t pad = 100 - cells;
    EXPECT_EQ(last, "\r" + EL + CYAN + "\u2514" + repeat(H, pad / 2) + YELLOW + text + CYAN +
                        repeat(H, pad - pad / 2) + "\u2518" + RS + "\n");
  }
}

// ---------------------------------------------------------------------------
// Rows in both modes

TEST(TerminalDisplay, StandardFrameWithOneRowAndPadding) {
  DisplayFixture f(make_config(2, DisplayMode::Standard));
  f.display.add_alert(sample_row());
  // 4 + 2 * 2 = 8 lines. The row takes its two lines at the top of the body and the free place
  // below it is filled with two padding lines, so the footer stays put.
  EXPECT_EQ(f.out.writes.back(), "\a" + ESC + "[8A" + BLANK_LINE + TOP_BORDER + HEADER_LINE +
                                     SAMPLE_DATA_LINE + SAMPLE_COMPANY_LINE + PADDING_LINE +
                                     PADDING_LINE + footer(status(1)));
  EXPECT_EQ(visible_columns(SAMPLE_DATA_LINE), 102u);
  EXPECT_EQ(visible_columns(SAMPLE_COMPANY_LINE), 102u);
}

TEST(TerminalDisplay, CompactFrameDrawsOnlyDataLines) {
  DisplayFixture f(make_config(2, DisplayMode::Compact));
  f.display.add_alert(sample_row());
  // The company line is left out, so the same two display lines need 4 + 2 = 6 lines.
  EXPECT_EQ(f.out.writes.back(), "\a" + ESC + "[6A" + BLANK_LINE + TOP_BORDER + HEADER_LINE +
                                     SAMPLE_DATA_LINE + PADDING_LINE +
                                     footer(status(1, "compact")));
}

// A missing value must still fill its column. The country becomes three dashes, the float two, the
// bar time eight, and the split date stays blank; sector and industry share one placeholder on the
// second line.
TEST(TerminalDisplay, RowWithMissingOptionalsShowsPlaceholders) {
  AlertRow row = sample_row("GME", QualityTier::C);
  row.alert_type = AlertType::BottomReversal;
  row.alert_type_code = U'B';
  row.bar_timestamp.reset();
  row.country.reset();
  row.float_display.reset();
  row.reverse_split_date.reset();
  row.company_name.reset();
  row.sector.reset();
  row.industry.reset();
  row.data_source.reset();
  row.price = 1234.5;
  row.move_percent = -12.5;
  row.volume_display = "999";
  // Rounds to 0.0x and is shown like that, not taken for a missing value.
  row.volume_ratio = 0.04;

  EXPECT_EQ(data_line(row),
            row_line(DIM + "(14:30:00)" + RS + "  " + CYAN + "B" + RS + " " + DIM + "GME   " + RS +
                     " $1234.50  -12.50%    999(  0.0x) ---          --" + "       " + DIM + "C" +
                     RS + " " + DIM + "--------" + RS + " " + std::string(12, ' ')));
  EXPECT_EQ(second_line(row), row_line(DIM + std::string(14, ' ') + left("-- | -- | --", 85) + RS));
}

TEST(TerminalDisplay, TypeLettersTakeTheirColours) {
  const std::pair<AlertType, std::string> colours[] = {
      {AlertType::HodBreak, GREEN},          {AlertType::LodBreak, RED},
      {AlertType::VolumeAcceleration, BLUE}, {AlertType::TopReversal, MAGENTA},
      {AlertType::BottomReversal, CYAN},     {AlertType::Squeeze, YELLOW},
  };
  for (const auto& [type, colour] : colours) {
    AlertRow row = sample_row();
    row.alert_type = type;
    // The letter is the same for all types, so the colour can only come from the alert type
    // itself.
    row.alert_type_code = U'X';
    // The reset and two blanks before the colour pin the match to the type column. The symbol and
    // tier of the sample row are green as well and could otherwise satisfy the search.
    EXPECT_NE(data_line(row).find(RS + "  " + colour + "X" + RS), std::string::npos) << colour;
  }
}

TEST(TerminalDisplay, FiveHeldRowsDrawTheThreeNewestNewestOnTop) {
  DisplayFixture f(make_config(3, DisplayMode::Compact));
  for (const char* symbol : {"R1", "R2", "R3", "R4", "R5"}) f.display.add_alert(sample_row(symbol));
  const auto lines = frame_lines(f.out.writes.back());
  ASSERT_EQ(lines.size(), 7u);
  // The symbol is searched with its padding to six columns, which also checks the width of that
  // column.
  EXPECT_NE(lines[3].find("R5    "), std::string::npos);
  EXPECT_NE(lines[4].find("R4    "), std::string::npos);
  EXPECT_NE(lines[5].find("R3    "), std::string::npos);
  // The footer counts all the rows held, not just the three drawn.
  EXPECT_EQ(lines[6], footer(status(5, "compact")));
}

// ---------------------------------------------------------------------------
// Column rules

// The twelve columns before the right border of a data line.
std::string news_column(const AlertRow& row) {
  // Cuts the column out from the right, because its cells may take any number of bytes and a fixed
  // offset would miss it. The border is removed first; then the last reset followed by a blank,
  // which ends the bar time, marks the start.
  const std::string line = data_line(row);
  const std::string tail = CYAN + V + RS + "\n";
  const std::size_t end = line.size() - tail.size();
  const std::size_t start = line.rfind(RS + " ", end) + RS.size() + 1;
  return line.substr(start, end - start);
}

TEST(TerminalDisplay, LongValuesPushTheBorderInsteadOfBeingCut) {
  // Eight letters in a column of six push the right border out by two: 102 + 2 = 104.
  EXPECT_EQ(visible_columns(data_line(sample_row("ABCDEFGH"))), 104u);
  AlertRow row = sample_row();
  // Rounded to cents the price needs ten columns where eight are planned, again two too many. A
  // shortened number would mislead, so the box gives way instead.
  row.price = 123456.789;  // "$123456.79" is 10 columns
  EXPECT_EQ(visible_columns(data_line(row)), 104u);
  EXPECT_NE(data_line(row).find(" $123456.79 "), std::string::npos);
}

// Wide characters take two cells, combining marks none, and format and
// bidirectional controls are replaced: every column keeps its cells.
TEST(TerminalDisplay, WideAndZeroWidthCharactersKeepTheBorderInColumn102) {
  AlertRow row = sample_row("\u4e2d\u6587");                 // 4 cells
  row.country = "\u65e5";                                    // 2 cells
  row.float_display = "\uff11\uff12.\uff13M";                // 8 cells
  // The zero-width space becomes a visible replacement character of one cell, so this text counts
  // four cells.
  row.volume_display = "1\u200b2M";                          // zero-width space
  row.company_name = "\u202eSony\u202c \u30bd\u30cb\u30fc";  // bidi override
  row.sector = "Te\u0301ch";                                 // combining accent
  row.industry.reset();
  // The keywords are set below but must not show: the news column stays blank as long as this flag
  // is off.
  row.has_breaking_news = false;
  const TextList rocket{"\U0001F680"};
  row.breaking_news_keywords = rocket;
  EXPECT_EQ(data_line(row),
            row_line(DIM + "(14:30:00)" + RS + "  " + GREEN + "H" + RS + " " + GREEN +
                     "\u4e2d\u6587  " + RS + "   $10.50   +5.00%   1" + FFFD +
                     "2M(  3.5x)  \u65e5    \uff11\uff12.\uff13M 02/20 " + GREEN + "A" + RS + " " +
                     DIM + "14:29:00" + RS + " " + std::string(12, ' ')));
  // The visible text takes 30 cells: 13 for the name with its two replacement characters, 4 for
  // the accented sector, 7 for the source and 6 for the two separators. The rest of the 85 is
  // blank.
  EXPECT_EQ(second_line(row), row_line(DIM + std::string(14, ' ') + FFFD + "Sony" + FFFD +
                                       " \u30bd\u30cb\u30fc | Te\u0301ch | polygon" +
                                       std::string(85 - 30, ' ') + RS));
  row.has_breaking_news = true;
  // 100 cells, more than the headline may take, so this also exercises the cut inside a line of
  // wide characters.
  const std::string headline = repeat("\u6f22", 50);
  row.news_headline = headline;
  for (const std::string& line : {data_line(row), second_line(row)}) {
    EXPECT_EQ(visible_columns(line), 102u) << line;
  }
  // The emoji takes two of the twelve cells, hence ten blanks up to the border.
  EXPECT_NE(data_line(row).find(" \U0001F680" + std::string(10, ' ') + CYAN + V),
            std::string::npos);
}

TEST(TerminalDisplay, VolumeRatioSwitchesToCapAt999Point95) {
  // The ratio has five columns for its number. 999.94 still rounds to 999.9, while 999.95 would
  // round to 1000.0 and need six, so the capped form takes over exactly there.
  const std::pair<double, std::string> cases[] = {
      {999.94, "  1.2M(999.9x)"},
      {999.95, "  1.2M( >999x)"},
      {12345.0, "  1.2M( >999x)"},
      {2.25, "  1.2M(  2.2x)"},  // ties to even
  };
  for (const auto& [ratio, expected] : cases) {
    AlertRow row = sample_row();
    row.volume_ratio = ratio;
    // The neighbouring columns are part of the searched text, so a value of the wrong width fails
    // as well as a wrong value.
    EXPECT_NE(data_line(row).find("+5.00% " + expected + "  US"), std::string::npos) << ratio;
  }
}

TEST(TerminalDisplay, NewsColumnJoinsKeywordsAndCutsOnCells) {
  struct Case {
    bool has_news;
    TextList keywords;
    std::string expected;
  };
  // Keywords are joined with commas. Up to twelve cells are shown whole; a longer text keeps at
  // most nine and gets three dots, so "ABCDEF,GHIJKL" with 13 cells becomes "ABCDEF,GH...".
  // Without the news flag the keywords are ignored.
  const Case cases[] = {
      {true, {"ABC", "DEF"}, "ABC,DEF     "},
      {true, {"ABCDEF", "GHIJKL"}, "ABCDEF,GH..."},  // 13 cells
      {true, {"ABCDEFGHIJKL"}, "ABCDEFGHIJKL"},      // exactly 12 cells
      {true, {}, std::string(12, ' ')},
      {false, {"ABC"}, std::string(12, ' ')},
      // Two-byte letters take one cell each: seven are shown whole.
      {true,
       {"\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4"},
       "\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4     "},
      // Six wide characters fill the twelve cells; seven are cut after four
      // (a fifth would end in cell 10 of 9) and padded to twelve.
      {true, {"\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587"}, "\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587"},
      {true, {"\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d"}, "\u4e2d\u6587\u4e2d\u6587... "},
      // A combining accent stays with its letter and takes no cell.
      {true, {"Cafe\u0301", "Deal"}, "Cafe\u0301,Deal   "},
      // A control character is replaced before the count.
      {true, {"M&A\x1b"}, "M&A" + FFFD + "        "},
  };
  for (const Case& c : cases) {
    AlertRow row = sample_row();
    row.has_breaking_news = c.has_news;
    row.breaking_news_keywords = c.keywords;
    EXPECT_EQ(news_column(row), c.expected);
    EXPECT_EQ(visible_columns(data_line(row)), 102u) << c.expected;
  }
}

TEST(TerminalDisplay, HeadlineIsCutAfter82Characters) {
  const std::string s82(82, 'h');
  const std::string s83(83, 'h');
  // The headline has 82 cells because ">> " takes three of the 85. A longer one keeps at most 79
  // cells plus three dots. A row with the flag but no headline gets a fixed text instead of an
  // empty line.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {s82, s82},
      {s83, std::string(79, 'h') + "..."},
      {std::nullopt, left("Breaking news available", 82)},
      {"Short", left("Short", 82)},
      // 83 characters of two bytes each: the cut counts cells, one each.
      {repeat("\u00e9", 83), repeat("\u00e9", 79) + "..."},
      // 41 wide characters are 82 cells: shown whole. 42 are cut after 39
      // (a fortieth would end in cell 80 of 79) and padded to 82 cells.
      {repeat("\u6f22", 41), repeat("\u6f22", 41)},
      {repeat("\u6f22", 42), repeat("\u6f22", 39) + "... "},
      // An emoji and a combining accent: 2 + 79 + 0 cells, padded to 82.
      {"\U0001F680" + std::string(78, 'h') + "e\u0301",
       "\U0001F680" + std::string(78, 'h') + "e\u0301 "},
  };
  for (const auto& [headline, shown] : cases) {
    AlertRow row = sample_row();
    row.has_breaking_news = true;
    row.news_headline = headline;
    const std::string line = second_line(row);
    // The leading blanks come before the colour here, whereas the company line has them inside its
    // dim run.
    EXPECT_EQ(line, row_line(std::string(14, ' ') + YELLOW + ">> " + shown + RS)) << shown;
    EXPECT_EQ(visible_columns(line), 102u);
  }
}

TEST(TerminalDisplay, SentimentColoursTheNewsLineAsA32BitFloat) {
  // The limits belong to the coloured range: 0.7 is already green and -0.7 already red. As a float
  // 0.7 is slightly less than the double 0.7, so a comparison made in double would turn these two
  // cases yellow. NaN fails every comparison and so ends up yellow too.
  const std::pair<std::optional<float>, std::string> cases[] = {
      {0.7f, GREEN},
      {1.0f, GREEN},
      {-0.7f, RED},
      {-0.95f, RED},
      {0.5f, YELLOW},
      {0.69999f, YELLOW},
      {-0.69999f, YELLOW},
      {std::nullopt, YELLOW},
      {std::numeric_limits<float>::quiet_NaN(), YELLOW},
  };
  for (const auto& [sentiment, colour] : cases) {
    AlertRow row = sample_row();
    row.has_breaking_news = true;
    row.news_headline = "Headline";
    row.news_sentiment = sentiment;
    EXPECT_NE(second_line(row).find(std::string(14, ' ') + colour + ">> Headline"),
              std::string::npos)
        << (sentiment ? *sentiment : -99.0f);
  }
}

TEST(TerminalDisplay, CompanyLineCutsEachPartAndTheWhole) {
  struct Case {
    std::optional<std::string> name, sector, industry, source;
    std::string shown;
  };
  const std::string n30(30, 'n'), n31(31, 'n');
  const std::string s20(20, 's'), i15(15, 'i'), i16(16, 'i'), s40(40, 's');
  // Three limits apply. A name over 30 characters keeps 27 and three dots. Sector and industry
  // joined by a slash may take 35, so 20 + 1 + 15 = 36 is cut to 32 and dots while 20 + 1 + 14 =
  // 35 stays. The whole line may take 85. A sector or industry standing alone is bound only by the
  // last limit.
  const Case cases[] = {
      {n30, "Tech", std::nullopt, "src", n30 + " | Tech | src"},
      {n31, "Tech", std::nullopt, "src", std::string(27, 'n') + "... | Tech | src"},
      {"Co", s20, i15, "src", "Co | " + (s20 + "/" + i15).substr(0, 32) + "... | src"},  // 36
      {"Co", s20, std::string(14, 'i'), "src",
       "Co | " + s20 + "/" + std::string(14, 'i') + " | src"},     // 35
      {"Co", s40, std::nullopt, "src", "Co | " + s40 + " | src"},  // one part alone is never cut
      {"Co", std::nullopt, s40, std::nullopt, "Co | " + s40 + " | --"},
      // 30 + 3 + 35 + 3 + 20 = 91 columns: the whole is cut to 82 and "...".
      {n30, s20, std::string(14, 'i'), std::string(20, 'd'),
       (n30 + " | " + s20 + "/" + std::string(14, 'i') + " | " + std::string(20, 'd'))
               .substr(0, 82) +
           "..."},
  };
  for (const Case& c : cases) {
    AlertRow row = sample_row();
    row.company_name = c.name;
    row.sector = c.sector;
    row.industry = c.industry;
    row.data_source = c.source;
    const std::string line = second_line(row);
    EXPECT_EQ(line, row_line(DIM + std::string(14, ' ') + left(c.shown, 85) + RS)) << c.shown;
  }
  // Sector and industry joined beyond 35 characters: 32 and "...".
  AlertRow row = sample_row();
  // Here the joined text has 20 + 1 + 16 = 37 characters, well past the limit and not just one
  // over it as in the table.
  row.company_name = "Co";
  row.sector = s20;
  row.industry = i16;
  EXPECT_NE(second_line(row).find("Co | " + (s20 + "/" + i16).substr(0, 32) + "... | polygon"),
            std::string::npos);
}

// Each text field brings a different kind of harmful input: escape sequences, CR, LF, BEL, DEL, a
// C1 control and invalid UTF-8. The type letter is a single code point and goes through the same
// replacement.
TEST(TerminalDisplay, OutsideTextCannotMoveTheCursorOrBreakTheBox) {
  AlertRow row = sample_row("AB\x1b[2J");
  row.country = "U\rS";
  // These two bytes are the UTF-8 form of one control character, U+009B, which some terminals
  // treat like ESC and '['. It is one character, so one replacement.
  row.float_display = "1M\xC2\x9B";
  row.volume_display = "1\n2";
  row.tier_display = "\a";
  row.alert_type_code = U'\x1b';
  row.company_name = "Evil\x1b]0;title\a Corp";
  // Two bytes that cannot occur in UTF-8. Each is replaced on its own, which is why two
  // replacement characters are expected below.
  row.sector = "\xFF\xFE";
  row.data_source = "src\x7f";
  const std::string line = data_line(row) + second_line(row);
  // The only control bytes left are the display's own: CR, LF and the ESC
  // of its sequences, each ESC followed by '['.
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Made unsigned first: where char is signed, the bytes of the box characters would be negative
    // and pass for control bytes below 0x20.
    const auto b = static_cast<unsigned char>(line[i]);
    if (b == '\x1b') {
      EXPECT_EQ(line[i + 1], '[') << i;
    } else {
      EXPECT_FALSE((b < 0x20 && b != '\r' && b != '\n') || b == 0x7F) << i;
    }
  }
  // Two letters, the replacement and "[2J" are exactly six cells, so the column needs no padding
  // before the reset. The rest of the sequence stays as harmless text once its ESC is gone.
  EXPECT_NE(line.find(GREEN + "AB" + FFFD + "[2J" + RS), std::string::npos);
  EXPECT_NE(line.find(" U" + FFFD + "S "), std::string::npos);
  EXPECT_NE(line.find("Evil" + FFFD + "]0;title" + FFFD + " Corp | " + FFFD + FFFD +
                      "/Consumer Electronics | src" + FFFD),
            std::string::npos);
  // Replacement keeps one cell for each bad character, so even this row ends at the usual column.
  EXPECT_EQ(visible_columns(data_line(row)), 102u);
  EXPECT_EQ(visible_columns(second_line(row)), 102u);

  AlertRow news = sample_row();
  news.has_breaking_news = true;
  // A line feed let through would add a line to the frame, and the next cursor-up would then climb
  // one line too few.
  news.news_headline = "Line one\nLine two\x1b[1A";
  EXPECT_NE(second_line(news).find(">> Line one" + FFFD + "Line two" + FFFD + "[1A"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Adding rows: filter, bell, ring

TEST(TerminalDisplay, TierFilterAndBell) {
  struct Case {
    std::string min_tier;
    bool audio;
    QualityTier tier;
    bool shown;
    bool bell;
  };
  // The minimum tier is read in either case: "a" lets only tier A through. Text that names no
  // tier, such as "a " with a trailing blank or the empty string, filters nothing. The bell needs
  // both a tier-A row and audio switched on.
  const Case cases[] = {
      {"B", true, QualityTier::C, false, false}, {"B", true, QualityTier::B, true, false},
      {"B", true, QualityTier::A, true, true},   {"a", true, QualityTier::B, false, false},
      {"a", true, QualityTier::A, true, true},   {"C", false, QualityTier::A, true, false},
      {"C", true, QualityTier::C, true, false},  {"a ", true, QualityTier::C, true, false},
      {"", true, QualityTier::C, true, false},
  };
  for (const Case& c : cases) {
    // The quotes round the tier make a trailing blank or an empty string visible in a failure
    // message.
    SCOPED_TRACE("min_tier '" + c.min_tier + "' tier " +
                 std::string(zorvane_types_core::wire_name(c.tier)));
    DisplayFixture f(make_config(3, DisplayMode::Standard, c.min_tier, 1000, c.audio));
    f.display.add_alert(sample_row("AAPL", c.tier));
    EXPECT_EQ(f.display.alert_count(), c.shown ? 1u : 0u);
    if (!c.shown) {
      // A filtered row changes nothing on screen, so not even a redraw may happen.
      EXPECT_TRUE(f.out.writes.empty());
      continue;
    }
    ASSERT_EQ(f.out.writes.size(), 1u) << "the bell travels with its frame";
    // The bell is the first byte, directly before the cursor-up; without a bell the frame starts
    // with the cursor-up itself.
    EXPECT_EQ(f.out.writes[0].rfind((c.bell ? "\a" : "") + ESC + "[10A", 0), 0u);
    EXPECT_EQ(f.out.flushes, 1);
  }
}

// Notifications and the title go at the head of the frame that shows their
// row, after the bell, in the frame's one write; only live tier-A rows are
// notified; the title is pushed before it is first set and popped with the
// box.
TEST(TerminalDisplay, NotificationAndTitleTravelAtTheHeadOfTheFrame) {
  for (const bool tmux : {false, true}) {
    SCOPED_TRACE(tmux ? "in tmux" : "bare");
    // Wraps the expected sequences with the program's own function. The test therefore checks
    // which sequences are sent and where, not the form of the tmux wrapping.
    const auto wrap = [tmux](const std::string& sequence) {
      std::string out;
      append_for_terminal(out, sequence, tmux);
      return out;
    };
    // Minimum tier B lets the B row below be shown without a notification and drops the C row
    // altogether, so two different reasons for silence are covered.
    Config config = make_config(3, DisplayMode::Standard, "B");
    config.display.notify = NotifyProtocol::Osc9;
    config.display.title = true;
    DisplayFixture f(config);
    f.display.use_tmux_passthrough(tmux);

    f.display.add_alert(sample_row("AAPL", QualityTier::A));
    // The push on its own, which a dropped frame cannot take along; then
    // the frame with the bell, the notification and the title at its head.
    ASSERT_EQ(f.out.writes.size(), 2u);
    EXPECT_EQ(f.out.writes[0], wrap(ESC + "[22;0t"));
    // The order is fixed: bell, notification, title, then the cursor-up of the frame. All of these
    // leave the cursor where it is, so they can go ahead of the frame without disturbing it.
    EXPECT_EQ(f.out.writes[1].rfind(
                  "\a" + wrap(ESC + "]9;AAPL HOD break $10.50 (tier A)\a") +
                      wrap(ESC + "]2;alert-monitor: 1 alerts, last A: AAPL 14:30\a") + ESC + "[10A",
                  0),
              0u)
        << f.out.writes[1];

    f.out.reset();
    f.display.add_alert(sample_row("BBB", QualityTier::B));
    f.display.add_alert(sample_row("CCC", QualityTier::C));  // below the filter
    // Tier A, but late: it is shown and counted, yet it is no live event and must not notify.
    f.display.add_late_alert(sample_row("LATE", QualityTier::A));
    f.display.render();
    for (const auto& write : f.out.writes) {
      EXPECT_EQ(write.find("]9;"), std::string::npos) << "tier B, filtered and late rows: none";
    }

    f.out.reset();
    f.display.clear();
    ASSERT_EQ(f.out.writes.size(), 1u);
    const std::string pop = wrap(ESC + "[23;0t");
    // The title taken off the stack is the last thing clear writes, after the lines of the box are
    // erased.
    EXPECT_EQ(f.out.writes[0].substr(f.out.writes[0].size() - pop.size()), pop);
  }
}

TEST(TerminalDisplay, RingEvictsTheOldestBeyondMaxAlerts) {
  DisplayFixture f(make_config(3, DisplayMode::Compact, "C", 2));
  for (const char* symbol : {"FIRST", "SECOND", "THIRD"}) f.display.add_alert(sample_row(symbol));
  ASSERT_EQ(f.display.alert_count(), 2u);
  // Index 0 is the newest row, so the oldest one is the one that left.
  EXPECT_EQ(f.display.alerts()[0].row.symbol, "THIRD");
  EXPECT_EQ(f.display.alerts()[1].row.symbol, "SECOND");
  EXPECT_EQ(frame_lines(f.out.writes.back()).back(), footer(status(2, "compact")));

  // With room for no rows the new one goes at once, yet the frame is still drawn and its footer
  // counts zero.
  DisplayFixture none(make_config(3, DisplayMode::Compact, "C", 0));
  none.display.add_alert(sample_row());
  EXPECT_EQ(none.display.alert_count(), 0u);
  EXPECT_EQ(frame_lines(none.out.writes.back()).back(), footer(status(0, "compact")));
}

// A late row takes its place by alert time, never rings, is drawn with
// its time in brackets in the warning colour, and counts like any row; a
// full ring keeps the newest rows, so a late row older than all of them goes.
TEST(TerminalDisplay, LateRowsArePlacedByTimeMarkedAndNeverRing) {
  const auto at = [](const char* symbol, std::int64_t seconds) {
    AlertRow row = sample_row(symbol);
    row.timestamp = local(ALERT_TIME + seconds);
    return row;
  };
  // Four places for five rows. After the first four the order is T30, T30B, T20, T10; T40 then
  // goes on top and pushes T10 out at the far end.
  DisplayFixture f(make_config(3, DisplayMode::Compact, "C", 4));
  f.display.add_alert(at("T10", 10));
  f.display.add_alert(at("T30", 30));
  f.out.reset();
  f.display.add_late_alert(at("T20", 20));
  f.display.add_late_alert(at("T30B", 30));  // same time: after the live one
  f.display.add_late_alert(at("T40", 40));   // newer than all: on top
  std::vector<std::string> held;
  for (const HeldRow& row : f.display.alerts()) held.emplace_back(row.row.symbol);
  EXPECT_EQ(held, (std::vector<std::string>{"T40", "T30", "T30B", "T20"}))
      << "T10 gave way: the ring holds 4";
  // All these rows are tier A and audio is on, so being late is the only reason for the missing
  // bell.
  for (const auto& write : f.out.writes) EXPECT_EQ(write.find('\a'), std::string::npos);
  // The live and the late row with the same time sit next to each other; only the flag tells them
  // apart.
  EXPECT_FALSE(f.display.alerts()[1].late);
  EXPECT_TRUE(f.display.alerts()[2].late);

  // Full, and older than every row held: dropped without a redraw.
  f.out.reset();
  f.display.add_late_alert(at("T00", 0));
  EXPECT_EQ(f.display.alert_count(), 4u);
  EXPECT_EQ(f.display.alerts()[3].row.symbol, "T20");
  // The row would be inserted at the end and evicted at once. Nothing visible changes, so nothing
  // is written.
  EXPECT_TRUE(f.out.writes.empty());

  // The mark: the same width as a live row's time, so the columns stay.
  f.display.render();
  const std::vector<std::string> lines = frame_lines(f.out.writes.back());
  ASSERT_GE(lines.size(), 4u);
  // Index 3 is the first row under the header, the late T40. Its alert time is 40 seconds past
  // 14:30.
  EXPECT_NE(lines[3].find(YELLOW + "[14:30:40]" + RS), std::string::npos) << lines[3];
  EXPECT_EQ(visible_columns(lines[3]), 102u);
  EXPECT_NE(lines[4].find(DIM + "(14:30:30)" + RS), std::string::npos) << lines[4];

  // Below the minimum tier it is dropped, as a live row is.
  DisplayFixture filtered(make_config(3, DisplayMode::Compact, "A"));
  filtered.display.add_late_alert(sample_row("LOW", QualityTier::B));
  EXPECT_EQ(filtered.display.alert_count(), 0u);
}

// A limit this large is as good as none. Reserving storage for it in advance could not succeed, so
// the store has to grow with the rows actually added.
TEST(TerminalDisplay, HugeMaxAlertsReservesNothingUpFront) {
  DisplayFixture f(
      make_config(3, DisplayMode::Standard, "C", std::numeric_limits<std::uint64_t>::max()));
  for (int i = 0; i < 100; ++i) f.display.add_alert(sample_row());
  EXPECT_EQ(f.display.alert_count(), 100u);
}

// ---------------------------------------------------------------------------
// News merge

TEST(TerminalDisplay, NewsUpdatesEveryRowOfTheSymbolAndRedrawsOnce) {
  DisplayFixture f(make_config(3, DisplayMode::Standard));
  // The oldest row carries a sentiment and a news time of its own. The update below gives neither,
  // which shows that they are treated differently: the old sentiment stays, the old time goes.
  AlertRow first = sample_row("TSLA");
  first.news_sentiment = 0.9f;
  first.latest_news_ts = "2024-03-01T13:00:00+00:00";
  f.display.add_alert(std::move(first));
  f.display.add_alert(sample_row("AAPL"));
  f.display.add_alert(sample_row("TSLA"));
  f.out.reset();

  const std::vector<std::string> keywords = {"FDA", "approval"};
  f.display.update_news_context("TSLA", "Big news", std::nullopt, keywords, std::nullopt);
  // Two rows match, but the redraw follows the whole merge and not each row.
  EXPECT_EQ(f.out.writes.size(), 1u);
  for (const HeldRow& held : f.display.alerts()) {
    if (held.row.symbol != "TSLA") {
      EXPECT_FALSE(held.row.has_breaking_news);
      continue;
    }
    EXPECT_TRUE(held.row.has_breaking_news);
    // The text is read through the held row, which finds it in the shared news; the row's own
    // field is empty by then.
    EXPECT_EQ(held.headline(), "Big news");
    EXPECT_EQ(held.latest_news_ts(), std::nullopt);
    EXPECT_TRUE(std::ranges::equal(held.keywords(), keywords));
    // Held once for the symbol; the row's own copies are released.
    EXPECT_EQ(held.news, f.display.alerts()[0].news);
    EXPECT_FALSE(held.row.news_headline.has_value());
    EXPECT_FALSE(held.row.latest_news_ts.has_value());
  }
  EXPECT_EQ(f.display.alerts()[2].row.news_sentiment, 0.9f) << "no sentiment keeps the old one";
  // The newer row had no sentiment and the news brought none, so it must not pick up the 0.9 of
  // the other row.
  EXPECT_EQ(f.display.alerts()[0].row.news_sentiment, std::nullopt);

  f.out.reset();
  f.display.update_news_context("TSLA", "Worse news", "2024-03-01T13:05:00+00:00", {}, -0.8f);
  EXPECT_EQ(f.display.alerts()[0].row.news_sentiment, -0.8f);
  EXPECT_EQ(f.display.alerts()[0].latest_news_ts(), "2024-03-01T13:05:00+00:00");
  // An empty keyword list is an answer and replaces the earlier one; it does not mean that the old
  // keywords stay.
  EXPECT_TRUE(f.display.alerts()[0].keywords().empty());
  const auto lines = frame_lines(f.out.writes.back());
  // The newest row starts at index 3, so its second line is at 4. The sentiment of -0.8 turns the
  // headline red.
  EXPECT_NE(lines[4].find(RED + ">> Worse news"), std::string::npos);

  f.out.reset();
  // Symbols are compared exactly: the lower-case spelling matches no row and, like a symbol nobody
  // holds, causes no redraw.
  f.display.update_news_context("tsla", "Case matters", std::nullopt, keywords, std::nullopt);
  f.display.update_news_context("NVDA", "Nobody holds it", std::nullopt, keywords, std::nullopt);
  EXPECT_TRUE(f.out.writes.empty());
}

// News is merged into the rows on screen: rows further back are never drawn
// again, and news that only they would match writes nothing.
TEST(TerminalDisplay, NewsReachesTheRowsOnScreen) {
  DisplayFixture f(make_config(2, DisplayMode::Standard, "C", 4));
  // Oldest first; held newest first: NVDA, TSLA, AAPL, TSLA; two on screen.
  for (const char* symbol : {"TSLA", "AAPL", "TSLA", "NVDA"})
    f.display.add_alert(sample_row(symbol));
  const std::vector<std::string> keywords;
  f.out.reset();
  f.display.update_news_context("TSLA", "T", std::nullopt, keywords, std::nullopt);
  ASSERT_EQ(f.out.writes.size(), 1u);
  // The second row's second line: three lines above the body, two for the first row, then one data
  // line, which makes index 6.
  EXPECT_NE(frame_lines(f.out.writes[0])[6].find(">> T"), std::string::npos);
  EXPECT_EQ(f.display.alerts()[1].headline(), "T");

  f.out.reset();
  // The only row with this symbol is the third newest, below the two on screen.
  f.display.update_news_context("AAPL", "A", std::nullopt, keywords, std::nullopt);
  EXPECT_TRUE(f.out.writes.empty());
}

// A batch changes the rows at once but draws one frame at its end, the same
// frame as the last of the unbatched redraws would be, led by one bell for
// all the tier-A rows the batch added.
TEST(TerminalDisplay, BatchDrawsOneFrameAtItsEnd) {
  DisplayFixture unbatched(make_config(3, DisplayMode::Standard));
  DisplayFixture batched(make_config(3, DisplayMode::Standard));
  const std::vector<std::string> keywords = {"FDA"};
  // Three changes that would each draw a frame outside a batch: a bell row, a quiet row and news
  // for the first one.
  auto feed = [&](TerminalDisplay& display) {
    display.add_alert(sample_row("TSLA", QualityTier::A));
    display.add_alert(sample_row("AAPL", QualityTier::B));
    display.update_news_context("TSLA", "Big news", std::nullopt, keywords, 0.5f);
  };
  feed(unbatched.display);

  batched.display.begin_batch();
  feed(batched.display);
  // Drawing is put off but the rows are not: the count below is already up to date inside the
  // batch.
  EXPECT_TRUE(batched.out.writes.empty());
  EXPECT_EQ(batched.display.alert_count(), 2u);
  batched.display.add_alert(sample_row("MSFT", QualityTier::A));
  // The same row is added to both displays, so the last unbatched frame and the single batched one
  // show the same rows and the same news.
  unbatched.display.add_alert(sample_row("MSFT", QualityTier::A));
  batched.display.end_batch();
  ASSERT_EQ(batched.out.writes.size(), 1u);
  // Two tier-A rows, one bell: the same frame, with the same one bell.
  EXPECT_EQ(unbatched.out.writes.back().rfind("\a" + ESC, 0), 0u);
  EXPECT_EQ(batched.out.writes[0], unbatched.out.writes.back());

  // A batch that changed nothing draws nothing.
  batched.out.reset();
  batched.display.begin_batch();
  batched.display.update_news_context("NVDA", "Nobody holds it", std::nullopt, keywords,
                                      std::nullopt);
  batched.display.end_batch();
  EXPECT_TRUE(batched.out.writes.empty());

  // A render inside a batch draws the changes so far; end_batch then has
  // nothing left to draw.
  batched.display.begin_batch();
  // Tier B, so no bell is waiting when end_batch is reached.
  batched.display.add_alert(sample_row("NVDA", QualityTier::B));
  batched.display.render();
  batched.display.end_batch();
  // The one write is that of render; a second would mean the batch still thought the rows undrawn.
  EXPECT_EQ(batched.out.writes.size(), 1u);
}

// ---------------------------------------------------------------------------
// Terminal size

TEST(TerminalDisplay, AResizeDrawsTheWholeScreenAfreshOnce) {
  DisplayFixture f(make_config(1, DisplayMode::Compact));
  // Starts above zero because only a change counts: the first value seen must not be taken for a
  // resize.
  std::uint64_t resizes = 7;
  f.display.follow_resizes([&] { return resizes; });
  // Tier B, so the frame has no bell and equals what a plain render writes. That makes it usable
  // as the reference below.
  f.display.add_alert(sample_row("AAPL", QualityTier::B));
  const std::string steady = f.out.bytes();
  EXPECT_EQ(steady.rfind(ESC + "[5A", 0), 0u) << "no resize: the frame alone";

  // The display holds a callback that reads this variable, so the next draw notices the change by
  // itself; nobody tells it.
  ++resizes;
  f.out.reset();
  f.err.reset();
  f.display.render();
  // One write: erased, the legend, the reserved lines, then the frame. The
  // legend travels with the frame, in order on the same terminal.
  ASSERT_EQ(f.out.writes.size(), 1u);
  const std::string& screen = f.out.writes[0];
  const std::string erase = ESC + "[H" + ESC + "[2J";
  EXPECT_EQ(screen.rfind(erase + BOLD + "Alert Monitor" + RS + "\r\n", 0), 0u) << screen;
  // The legend's lines end in CR LF, as raw mode needs.
  const std::string legend_end = "  NEWS = Breaking News Keywords\r\n\r\n";
  const std::size_t legend_at = screen.find(legend_end);
  ASSERT_NE(legend_at, std::string::npos);
  // Two line feeds in a row would mean that an empty legend line lacks its CR.
  EXPECT_EQ(screen.substr(erase.size(), legend_at - erase.size()).find("\n\n"), std::string::npos);
  // After the legend come five line feeds to reserve 4 + 1 lines and then the usual frame, whose
  // cursor-up climbs exactly over them.
  EXPECT_EQ(screen.substr(legend_at + legend_end.size()), std::string(5, '\n') + steady);
  EXPECT_TRUE(f.err.bytes().empty());

  // The resize has been dealt with, so the next frame is an ordinary one over the old.
  f.out.reset();
  f.display.render();
  EXPECT_EQ(f.out.bytes(), steady);
}

TEST(TerminalDisplay, ABoxTallerThanTheTerminalDrawsTheNewestRowsThatFit) {
  // Standard mode, 10 lines: a 24-line box. In a 20-row terminal the box and
  // the line below it fit with 7 rows (14 lines): 18 lines and the cursor's.
  DisplayFixture f(make_config(10, DisplayMode::Standard));
  // Read anew through the callback. The test changes it together with the resize count, since the
  // height is expected to follow once a resize is noticed.
  std::optional<std::uint64_t> rows = 20;
  std::uint64_t resizes = 0;
  f.display.fit_to_rows([&] { return rows; });
  f.display.follow_resizes([&] { return resizes; });
  f.display.print_header();
  EXPECT_EQ(f.out.bytes(), std::string(18, '\n'));
  for (int i = 0; i < 9; ++i) f.display.add_alert(sample_row("S" + std::to_string(i)));

  f.out.reset();
  f.display.render();
  const std::string frame = f.out.bytes();
  EXPECT_EQ(frame.rfind(ESC + "[18A", 0), 0u);
  const auto lines = frame_lines(frame);
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_NE(lines[3].find("S8 "), std::string::npos) << "the newest row on top";
  // The seventh row starts at 3 + 6 * 2 = 15. Nine rows are held, S0 to S8, so the seventh newest
  // is S2 and S1 is the first one left out.
  EXPECT_NE(lines[15].find("S2 "), std::string::npos) << "the seventh newest row last";
  EXPECT_EQ(frame.find("S1 "), std::string::npos);
  EXPECT_NE(lines[17].find(status(9)), std::string::npos) << "the footer counts every row";

  // Taller after a resize: the whole box; then too short for any row.
  rows = 40;
  ++resizes;
  f.out.reset();
  f.display.render();
  EXPECT_EQ(f.display.frame_height(), 24u);
  EXPECT_NE(f.out.bytes().find(std::string(24, '\n') + ESC + "[24A"), std::string::npos);
  // Too low even for the four fixed lines. The box does not shrink below them; it just shows no
  // rows.
  rows = 3;
  ++resizes;
  f.out.reset();
  f.display.render();
  EXPECT_EQ(f.display.frame_height(), 4u) << "borders, header and footer only";
  f.out.reset();
  f.display.clear();
  // clear has to climb the height last drawn, four lines, and not the 24 from before the resize.
  EXPECT_EQ(f.out.bytes().rfind(ESC + "[4A\r", 0), 0u);
}

// The terminal sends its answer to a cursor query on the same input as the keys, so a report
// reaches the display as a key event through handle_key.
keys::KeyEvent cursor_report(std::uint32_t row, std::uint32_t column) {
  keys::KeyEvent report{keys::KeyCode::CursorPosition};
  report.row = row;
  report.column = column;
  return report;
}

TEST(TerminalDisplay, RedrawBelowReservesTheLinesAgainThenDrawsTheBox) {
  DisplayFixture f(make_config(1, DisplayMode::Compact));
  f.display.add_alert(sample_row("AAPL", QualityTier::A));
  f.out.reset();
  // The frame drawn by the add carries a bell. Rendering once more gives the same box without it
  // as the reference.
  f.display.render();
  const std::string steady = f.out.bytes();
  f.out.reset();
  f.display.redraw_below();
  // The line feeds move to fresh lines below whatever was printed, and the frame then climbs over
  // those only, so the foreign text is not overwritten.
  EXPECT_EQ(f.out.bytes(), std::string(5, '\n') + steady);
}

TEST(TerminalDisplay, AfterAnOutsideStopFramesWaitForTheCursorsPlace) {
  // Asks the terminal to report where its cursor is. The answer comes later as input, so frames
  // have to be held back until then.
  const std::string query = ESC + "[6n";
  const std::string in_place = ESC + "[5A";  // the frame height, compact with one row
  const struct {
    const char* name;
    keys::KeyEvent answer;
    std::string starts;  // how the frame after the answer starts
    bool asks_again;     // a frame drawn afresh is asked about
  } cases[] = {
      {"nobody wrote: in place", cursor_report(20, 1), in_place, false},
      {"the shell printed: below", cursor_report(23, 3), std::string(5, '\n'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayFixture f(make_config(1, DisplayMode::Compact));
    // With 40 rows both reported spots are above the last line. On the last line text could scroll
    // the screen under an unmoved cursor, and the spot would decide nothing.
    f.display.fit_to_rows([] { return std::optional<std::uint64_t>(40); });
    f.display.ask_cursor_positions();
    f.display.add_alert(sample_row("AAPL", QualityTier::A));
    ASSERT_EQ(f.out.writes.back(), query) << "the first frame is followed by the query";
    // This answer belongs to the first frame and records where the box leaves the cursor. A later
    // report of the same spot means that nothing was printed.
    f.display.handle_key(cursor_report(20, 1));
    f.out.reset();
    f.display.render();
    ASSERT_EQ(f.out.bytes().find(query), std::string::npos) << "in-place frames ask nothing";

    f.out.reset();
    f.display.locate_box();
    EXPECT_EQ(f.out.bytes(), query);
    f.out.reset();
    f.display.render();  // a tick while the answer is on its way
    // Tier C, so no bell comes before the start of the frame that is compared below.
    f.display.add_alert(sample_row("MSFT", QualityTier::C));
    EXPECT_EQ(f.out.bytes(), "") << "nothing drawn before the answer";
    f.display.handle_key(c.answer);
    EXPECT_FALSE(f.display.locating());
    const std::string drawn = f.out.bytes();
    EXPECT_EQ(drawn.rfind(c.starts, 0), 0u) << drawn;
    EXPECT_NE(drawn.find("MSFT"), std::string::npos) << "the row that waited";
    // A box drawn at a new place makes the recorded spot stale, so its frame is followed by a new
    // query. A box redrawn in place leaves the cursor where it was.
    EXPECT_EQ(drawn.ends_with(query), c.asks_again);
  }
}

// ---------------------------------------------------------------------------
// Views: pause, scroll, detail, filters, help; NO_COLOR

const std::string REVERSE = ESC + "[7m";

keys::KeyEvent key_char(char32_t c) {
  return {keys::KeyCode::Char, c};
}
keys::KeyEvent key_named(keys::KeyCode code) {
  return {code, 0};
}

// The text a person sees: every escape sequence, CR and LF removed.
std::string visible_text(const std::string& line) {
  std::string text;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Skips a sequence the same way visible_columns does, but the text itself is kept here so it
    // can be compared.
    if (line[i] == '\x1b') {
      while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
      continue;
    }
    if (line[i] != '\r' && line[i] != '\n') text += line[i];
  }
  return text;
}

// The frame at the end of `bytes`: from its cursor-up sequence on, after
// whatever a screen drawn afresh puts before it.
std::string last_frame(const std::string& bytes) {
  std::size_t start = 0;
  for (std::size_t at = bytes.find(ESC + "["); at != std::string::npos;
       at = bytes.find(ESC + "[", at + 1)) {
    std::size_t end = at + 2;
    while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) ++end;
    // Only ESC, '[', at least one digit and 'A' make a cursor-up; colours end in m and erasing in
    // J or K. The last match wins, so a legend or an erase before the frame is dropped. With no
    // match the whole text is returned.
    if (end > at + 2 && end < bytes.size() && bytes[end] == 'A') start = at;
  }
  return bytes.substr(start);
}

// The visible body lines of the last frame, between header and footer.
std::vector<std::string> body_texts(const CaptureOutput& out) {
  const auto lines = frame_lines(last_frame(out.writes.back()));
  std::vector<std::string> body;
  // Leaves out the three lines above the body and the footer. The bound is written as an addition
  // so it cannot wrap round when there are few lines.
  for (std::size_t i = 3; i + 1 < lines.size(); ++i) body.push_back(visible_text(lines[i]));
  return body;
}

// The symbols of the data lines of the last frame (compact mode), top first.
std::vector<std::string> drawn_symbols(const CaptureOutput& out) {
  std::vector<std::string> symbols;
  for (const std::string& text : body_texts(out)) {
    // Padding has no time, and a late row has its time in other brackets, so only live sample rows
    // are picked up.
    if (text.find("(14:30:00)") == std::string::npos) continue;
    // Two blanks, the type letter H and one blank stand before the symbol, hence the four. It ends
    // at the first blank, so it must contain none.
    const std::size_t at = text.find("  H ") + 4;
    symbols.push_back(text.substr(at, text.find(' ', at) - at));
  }
  return symbols;
}

TEST(TerminalDisplayView, PauseKeepsTheRowsInPlaceAndCountsTheNewOnes) {
  DisplayFixture f(make_config(3, DisplayMode::Compact));
  for (int i = 0; i < 5; ++i) f.display.add_alert(sample_row("S" + std::to_string(i)));
  // Pausing fixes the rows on screen and redraws at once, as the footer has to show the new state
  // even before anything arrives.
  EXPECT_EQ(f.display.handle_key(key_char(' ')), view::Outcome::Redraw);
  EXPECT_NE(f.out.writes.back().find(" 14:30:05 - 5 alerts (PAUSED +0) - q "), std::string::npos);

  f.out.reset();
  f.display.add_alert(sample_row("N1", QualityTier::B));
  f.display.add_alert(sample_row("N2", QualityTier::A));
  EXPECT_EQ(f.out.writes.back()[0], '\a') << "the bell still rings while paused";
  // The window stays on the same rows although two newer ones have been put in front of them.
  EXPECT_EQ(drawn_symbols(f.out), (std::vector<std::string>{"S4", "S3", "S2"}));
  EXPECT_NE(f.out.writes.back().find(" 14:30:05 - 7 alerts (PAUSED +2) - q "), std::string::npos);
  EXPECT_EQ(f.display.alert_count(), 7u) << "held as ever";
  // News reaches the rows on screen, even where they now sit far back.
  f.display.update_news_context("S2", "Headline", std::nullopt, {}, std::nullopt);
  // The held rows are now N2, N1, S4, S3, S2, so S2 is at index 4. A merge that looked only at the
  // three newest would miss it.
  EXPECT_TRUE(f.display.alerts()[4].row.has_breaking_news);

  f.display.handle_key(key_char(' '));
  // Resuming jumps to the newest rows, including those that came during the pause.
  EXPECT_EQ(drawn_symbols(f.out), (std::vector<std::string>{"N2", "N1", "S4"}));
  EXPECT_EQ(frame_lines(f.out.writes.back()).back(), footer(status(7, "compact")));
}

TEST(TerminalDisplayView, ScrollingHighlightsOneRowAndStopsAtEachEdge) {
  DisplayFixture f(make_config(2, DisplayMode::Standard));
  for (int i = 0; i < 5; ++i) f.display.add_alert(sample_row("S" + std::to_string(i)));
  f.display.render();
  // Taken with a plain render so that it has no bell; End must lead back to exactly these bytes.
  const std::string live_frame = f.out.writes.back();
  // The steps build on each other. The first Down only selects the newest row, and later moves
  // shift the window only when the selection would leave it. A page is two rows: from S3 to S1 and
  // later from S1 back to S3. Home leads to the oldest row, End to the live view.
  const struct {
    keys::KeyEvent key;
    view::Outcome outcome;
    std::vector<std::string> drawn;
    std::size_t highlighted;  // index into drawn
  } steps[] = {
      {key_named(keys::KeyCode::Down), view::Outcome::Redraw, {"S4", "S3"}, 0},
      {key_named(keys::KeyCode::Up), view::Outcome::Nothing, {"S4", "S3"}, 0},  // newest edge
      {key_char('j'), view::Outcome::Redraw, {"S4", "S3"}, 1},
      {key_named(keys::KeyCode::PageDown), view::Outcome::Redraw, {"S2", "S1"}, 1},
      {key_named(keys::KeyCode::Home), view::Outcome::Redraw, {"S1", "S0"}, 1},
      {key_named(keys::KeyCode::Down), view::Outcome::Nothing, {"S1", "S0"}, 1},  // oldest edge
      {key_char('k'), view::Outcome::Redraw, {"S1", "S0"}, 0},
      {key_named(keys::KeyCode::PageUp), view::Outcome::Redraw, {"S3", "S2"}, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.drawn[step.highlighted]);
    f.out.reset();
    EXPECT_EQ(f.display.handle_key(step.key), step.outcome);
    if (step.outcome == view::Outcome::Nothing) {
      // At an edge the selection cannot move, and a frame identical to the last one is not
      // written.
      EXPECT_TRUE(f.out.writes.empty());
      continue;
    }
    const auto lines = frame_lines(f.out.writes.back());
    ASSERT_EQ(lines.size(), 8u);
    for (std::size_t row = 0; row < 2; ++row) {
      for (std::size_t part = 0; part < 2; ++part) {
        // Each row has two lines after the three at the top: the data line has part 0, the company
        // line part 1.
        const std::string& line = lines[3 + 2 * row + part];
        EXPECT_EQ(visible_columns(line), 102u);
        if (part == 0) {
          EXPECT_NE(line.find(step.drawn[row] + " "), std::string::npos) << line;
        }
        // The highlight must not leak into the other row, neither its data line nor its company
        // line.
        if (row != step.highlighted) {
          EXPECT_EQ(line.find(REVERSE), std::string::npos) << line;
          continue;
        }
        // Reverse video from the left border to the right one, taken up
        // again after every reset in between; the borders stay plain.
        const std::string left_border = "\r" + EL + CYAN + V + RS;
        ASSERT_EQ(line.rfind(left_border + REVERSE, 0), 0u) << line;
        const std::string right_border = RS + CYAN + V + RS + "\n";
        ASSERT_EQ(line.substr(line.size() - right_border.size()), right_border);
        const std::string inside =
            line.substr(left_border.size(), line.size() - left_border.size() - right_border.size());
        // Each reset within the row also ends reverse video, so it must be taken up again at once
        // or the rest of the row would be plain. The reset that belongs to the right border has
        // already been cut off.
        for (std::size_t at = inside.find(RS); at != std::string::npos;
             at = inside.find(RS, at + 1)) {
          EXPECT_EQ(inside.compare(at + RS.size(), REVERSE.size(), REVERSE), 0) << line;
        }
      }
    }
  }
  f.out.reset();
  EXPECT_EQ(f.display.handle_key(key_named(keys::KeyCode::End)), view::Outcome::Redraw);
  EXPECT_EQ(f.out.writes.back(), live_frame) << "back to the live box, byte for byte";
}

TEST(TerminalDisplayView, FiltersChangeWhatIsDrawnNeverWhatIsHeld) {
  DisplayFixture f(make_config(3, DisplayMode::Compact));
  // Added oldest first, so the unfiltered order on screen is XYZ, AMZN, TSLA, AMD, ABC, and three
  // of them fit.
  const std::pair<const char*, QualityTier> rows[] = {{"ABC", QualityTier::C},
                                                      {"AMD", QualityTier::A},
                                                      {"TSLA", QualityTier::B},
                                                      {"AMZN", QualityTier::B},
                                                      {"XYZ", QualityTier::C}};
  for (const auto& [symbol, tier] : rows) f.display.add_alert(sample_row(symbol, tier));
  // The steps share one display. The key t goes from no filter to B, to A and back. After the
  // slash a prefix is typed, shown in capitals with a cursor mark, and takes effect only on Enter.
  // The two filters combine, and Escape while typing removes the symbol filter, so the last t
  // clears what is left.
  const struct {
    std::vector<keys::KeyEvent> keys;
    std::vector<std::string> drawn;
    std::string mode;
  } steps[] = {
      {{key_char('t')}, {"AMZN", "TSLA", "AMD"}, "compact, min tier B"},
      {{key_char('t')}, {"AMD"}, "compact, min tier A"},
      {{key_char('t')}, {"XYZ", "AMZN", "TSLA"}, "compact"},
      {{key_char('/'), key_char('a')}, {"XYZ", "AMZN", "TSLA"}, "compact, /A_"},
      {{key_char('m'), key_named(keys::KeyCode::Enter)}, {"AMZN", "AMD"}, "compact, symbol AM*"},
      {{key_char('t'), key_char('t')}, {"AMD"}, "compact, min tier A, symbol AM*"},
      {{key_char('/'), key_named(keys::KeyCode::Escape), key_char('t')},
       {"XYZ", "AMZN", "TSLA"},
       "compact"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.mode);
    for (const auto& key : step.keys) EXPECT_EQ(f.display.handle_key(key), view::Outcome::Redraw);
    EXPECT_EQ(drawn_symbols(f.out), step.drawn);
    const std::string status = " 14:30:05 - 5 alerts (" + step.mode + ") - q ";
    EXPECT_EQ(frame_lines(f.out.writes.back()).back(), footer(status));
    // Rows hidden by a filter are still held and still counted in the footer, which is why they
    // return when the filter goes.
    EXPECT_EQ(f.display.alert_count(), 5u);
  }
}

// A row with every field, and one with only what every row has.
AlertRow full_row() {
  AlertRow row = sample_row("AAPL", QualityTier::A);
  row.details = "new high of day";
  row.move_amount = 0.5;
  row.volume = 1234567;
  row.float_shares = 12300000;
  // Lies exactly between 15.2 and 15.3; one decimal is shown and the tie goes to the even digit,
  // 15.2.
  row.short_percent = 15.25;
  row.market_cap_display = "2.1B";
  row.recommendation = zorvane_types_alerts::TradeRecommendation::Take;
  row.confidence_score = 0.85;
  row.historical_win_rate = 0.62;
  row.sample_size = 120;
  // Eight reasons, two more than the detail lists; the rest is summed up as "(and 2 more)".
  const TextList reasoning{
      "volume 3x average", "clean break", "sector strong", "4", "5", "6", "7", "8"};
  const TextList signals{"none"};
  const TextList keywords{"contract", "deal"};
  row.reasoning = reasoning;
  row.reversal_signals = signals;
  row.subscription_type = "premium";
  row.break_count = 3;
  row.acceleration_ratio = 2.5;
  row.break_velocity = 1.2;
  row.move_from_close = 3.25;
  row.has_breaking_news = true;
  // Colour sequences inside the headline must arrive in the detail as replaced characters and
  // plain text, not as colours.
  row.news_headline = "Apple \x1b[31mwins\x1b[0m contract";
  row.latest_news_ts = "2024-03-01T13:29:00+00:00";
  row.news_sentiment = 0.8f;
  row.breaking_news_keywords = keywords;
  row.own_texts();
  return row;
}

AlertRow sparse_row() {
  // What is not set here keeps its default. The detail leaves out absent optional fields, but
  // prints plain values as they are: volume 0, confidence 0.00 and the verdict CAUTION.
  AlertRow row;
  row.timestamp = local(ALERT_TIME);
  row.symbol = "ZZZ";
  row.alert_type = AlertType::LodBreak;
  row.alert_type_code = U'L';
  row.alert_type_display = "LOD Break";
  row.price = 1;
  row.volume_display = "10K";
  row.volume_ratio = 1;
  row.tier = QualityTier::C;
  row.tier_display = "C";
  return row;
}

TEST(TerminalDisplayView, DetailShowsTheWholeAlertInAGrownBox) {
  const std::string F = FFFD;
  const struct {
    const char* name;
    AlertRow row;
    std::vector<std::string> lines;
  } cases[] = {
      {"full",
       full_row(),
       {
           "AAPL  Apple Inc.",
           "Company   Technology | Consumer Electronics | US",
           "Alert     H HOD Break: new high of day",
           "          breaks 3  acceleration 2.50x  1.20 breaks/min  +3.25% from close",
           "Verdict   TAKE  tier A  confidence 0.85  win rate 0.62 (n=120)",
           "Price     $10.50  move +0.50 (+5.00%)",
           "Volume    1234567 (1.2M)  relative volume 3.46x",
           "Float     12300000 shares  short interest 15.2%  market cap 2.1B",
           "Split     reverse split 2024-02-20T00:00:00+00:00",
           "Time      alert 14:30:00  bar 14:29:00  source polygon  subscription premium",
           "Reasoning - volume 3x average",
           "          - clean break",
           "          - sector strong",
           "          - 4",
           "          - 5",
           "          - 6",
           "          (and 2 more)",
           "Signals   - none",
           "News      Apple " + F + "[31mwins" + F + "[0m contract",
           "          at 2024-03-01T13:29:00+00:00  sentiment +0.80  keywords contract,deal",
       }},
      {"sparse",
       sparse_row(),
       {
           "ZZZ",
           "Alert     L LOD Break",
           "Verdict   CAUTION  tier C  confidence 0.00",
           "Price     $1.00  move +0.00 (+0.00%)",
           "Volume    0 (10K)  relative volume 1.00x",
           "Time      alert 14:30:00",
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayFixture f(make_config(3, DisplayMode::Standard));
    // An older row, so that Enter without a selection has to choose: it opens the newest one.
    f.display.add_alert(sample_row("OTHER", QualityTier::B));
    f.display.add_alert(c.row);
    f.out.reset();
    EXPECT_EQ(f.display.handle_key(key_named(keys::KeyCode::Enter)), view::Outcome::Redraw);
    // At least the usual six body lines; a box that grows to show the
    // detail is drawn afresh, as after a resize.
    const std::size_t body = std::max<std::size_t>(6, c.lines.size());
    EXPECT_EQ(f.display.frame_height(), body + 4);
    const std::string frame = f.out.writes.back();
    const bool grown = c.lines.size() > 6;
    // The erase sequence shows whether the screen was drawn afresh. A taller box needs more lines
    // than were reserved, so it cannot be drawn in place.
    EXPECT_EQ(frame.find("\x1b[H\x1b[2J") != std::string::npos, grown);
    const auto texts = body_texts(f.out);
    ASSERT_EQ(texts.size(), body);
    for (std::size_t i = 0; i < body; ++i) {
      const std::string expected = i < c.lines.size() ? c.lines[i] : "";
      // Each U+FFFD takes three bytes and one cell.
      const std::size_t bytes_over_cells = expected.size() - terminal_text::cell_width(expected);
      // The helper pads by bytes, so the surplus bytes are added to the width. The headline with
      // two replacement characters has four bytes more than cells and is padded to 103.
      EXPECT_EQ(texts[i], "\u2502 " + left(expected, 99 + bytes_over_cells) + "\u2502");
    }
    for (const auto& line : frame_lines(last_frame(frame))) {
      // The blank line above the box is five bytes long, CR, the three of the erase sequence and
      // LF, and has no cells to count.
      if (line.size() > 5) {
        EXPECT_EQ(visible_columns(line), 102u) << line;
      }
    }

    // Backspace closes it: the usual box, drawn afresh once more if it grew.
    f.out.reset();
    EXPECT_EQ(f.display.handle_key(key_named(keys::KeyCode::Backspace)), view::Outcome::Redraw);
    EXPECT_EQ(f.display.frame_height(), 10u);
    // A shrinking box is drawn afresh too, since its old upper and lower parts would otherwise
    // remain on screen.
    EXPECT_EQ(f.out.writes.back().find("\x1b[H\x1b[2J") != std::string::npos, grown);
  }
}

TEST(TerminalDisplayView, HelpAndDetailAreCutToAShortTerminal) {
  DisplayFixture f(make_config(3, DisplayMode::Compact));
  // The box takes at most eleven lines here because the cursor needs the line below it. Four of
  // them are fixed, which leaves seven.
  std::optional<std::uint64_t> rows = 12;  // room for 7 body lines
  f.display.fit_to_rows([&] { return rows; });
  f.display.print_header();
  f.display.add_alert(full_row());
  EXPECT_EQ(f.display.handle_key(key_char('?')), view::Outcome::Redraw);
  // The help needs more than the three body lines of the compact box, so the box grows, but only
  // as far as the terminal allows.
  EXPECT_EQ(f.display.frame_height(), 11u);
  auto texts = body_texts(f.out);
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], "\u2502 " + left("Keys", 99) + "\u2502");
  EXPECT_NE(texts[1].find("space"), std::string::npos);

  // The key only closes the help and is not acted on as a command.
  EXPECT_EQ(f.display.handle_key(key_char('x')), view::Outcome::Redraw) << "any key closes it";
  EXPECT_EQ(f.display.frame_height(), 7u);
  EXPECT_EQ(f.display.handle_key(key_named(keys::KeyCode::Enter)), view::Outcome::Redraw);
  EXPECT_EQ(f.display.frame_height(), 11u);
  texts = body_texts(f.out);
  ASSERT_EQ(texts.size(), 7u);
  // Line seven of the full detail is the volume line; what follows it is cut off from the end.
  EXPECT_NE(texts[6].find("Volume"), std::string::npos) << "the first seven lines";

  // Escape closes the detail, a second returns to live, a third quits.
  EXPECT_EQ(f.display.handle_key(key_named(keys::KeyCode::Escape)), view::Outcome::Redraw);
  // Closing the detail does not resume: the rows stay as they were while it was open.
  EXPECT_TRUE(f.display.view().paused);
  EXPECT_EQ(f.display.handle_key(key_named(keys::KeyCode::Escape)), view::Outcome::Redraw);
  EXPECT_EQ(f.display.handle_key(key_named(keys::KeyCode::Escape)), view::Outcome::Quit);
}

TEST(TerminalDisplayView, NoColourKeepsTextAndAttributesWithoutColours) {
  // Counts foreground colours by how they start; bold, dim and reverse video use other numbers. A
  // cursor-up over 30 to 39 lines would count as well, but the boxes in this test are 10 and 24
  // lines high.
  const auto colour_sequences = [](const std::string& bytes) {
    std::size_t count = 0;
    for (const char* sgr : {"\x1b[3", "\x1b[9"}) {
      for (std::size_t at = bytes.find(sgr); at != std::string::npos;
           at = bytes.find(sgr, at + 1)) {
        ++count;
      }
    }
    return count;
  };
  DisplayFixture colour(make_config(3, DisplayMode::Standard));
  DisplayFixture plain(make_config(3, DisplayMode::Standard));
  // Switched before the header is printed, because the legend is coloured as well.
  plain.display.use_colour(false);
  // Both displays go through the same steps, so their writes correspond one to one and can be
  // compared by index below. The rows cover each tier, a news line, a lost connection, a highlight
  // and the detail.
  for (DisplayFixture* f : {&colour, &plain}) {
    f->display.print_header();
    AlertRow news = sample_row("NEWS", QualityTier::B);
    news.has_breaking_news = true;
    news.news_sentiment = -0.9f;
    f->display.add_alert(news);
    f->display.add_alert(sample_row("LOW", QualityTier::C));
    f->display.add_alert(full_row());
    f->display.set_connection(ConnectionStatus::disconnected());
    f->display.handle_key(key_named(keys::KeyCode::Down));   // a highlighted row
    f->display.handle_key(key_named(keys::KeyCode::Enter));  // the detail
  }
  EXPECT_GT(colour_sequences(colour.err.bytes() + colour.out.bytes()), 0u);
  EXPECT_EQ(colour_sequences(plain.err.bytes() + plain.out.bytes()), 0u);
  EXPECT_EQ(visible_text(plain.err.bytes()), visible_text(colour.err.bytes()));
  ASSERT_EQ(plain.out.writes.size(), colour.out.writes.size());
  for (std::size_t i = 0; i < plain.out.writes.size(); ++i) {
    // With the escape sequences removed both must read the same: leaving out colour may not change
    // text, spacing or the order of the frames.
    EXPECT_EQ(visible_text(plain.out.writes[i]), visible_text(colour.out.writes[i]));
  }
  // Tier A in bold, tier C dim, in the legend and the rows; still reverse video.
  EXPECT_NE(plain.err.bytes().find("  " + BOLD + "A" + RS + " High  B" + RS + " Medium  " + DIM +
                                   "C" + RS),
            std::string::npos);
  // The last write is the detail view; the one before it is the frame in which Down highlighted
  // the newest row.
  const std::string highlighted = plain.out.writes[plain.out.writes.size() - 2];
  EXPECT_NE(highlighted.find(REVERSE + " " + DIM), std::string::npos);
  // Bold takes the part of green for tier A, so the tiers can still be told apart.
  EXPECT_NE(highlighted.find(BOLD + "AAPL  " + RS), std::string::npos);
  EXPECT_NE(highlighted.find(DIM + "LOW   " + RS), std::string::npos);
}

TEST(AutoWrapOff, SwitchesWrappingOffForItsLifetime) {
  CaptureOutput out;
  {
    terminal::AutoWrapOff guard(out);
    EXPECT_EQ(out.bytes(), ESC + "[?7l");
    // The move hands over the duty to switch wrapping back on. Both objects end with this block,
    // but only the new owner may write.
    terminal::AutoWrapOff moved(std::move(guard));
  }
  EXPECT_EQ(out.bytes(), ESC + "[?7l" + ESC + "[?7h") << "switched back on once";
  // One flush for each switch, so neither sequence can linger in a buffer.
  EXPECT_EQ(out.flushes, 2);

  out.reset();
  {
    terminal::AutoWrapOff guard(out);
    // Restoring early is allowed, and the destructor must notice it and write nothing more.
    guard.restore();
    EXPECT_EQ(out.bytes(), ESC + "[?7l" + ESC + "[?7h");
  }
  EXPECT_EQ(out.bytes(), ESC + "[?7l" + ESC + "[?7h") << "nothing more once restored";
}

// ---------------------------------------------------------------------------
// Writing to descriptors

TEST(FdOutput, DeliversEverythingThroughANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A write to a full non-blocking pipe fails with EAGAIN instead of waiting, so the output has to
  // wait for room itself and carry on where it stopped.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string payload(1 << 20, 'x');  // far more than the pipe buffer holds
  // Puts a mark at every 4096th byte, with neighbouring marks different ('a', then 'o'). Blocks
  // lost, repeated or swapped would otherwise go unnoticed among equal bytes.
  for (std::size_t i = 0; i < payload.size(); i += 4096)
    payload[i] = static_cast<char>('a' + i % 26);

  std::string received;
  // The reader must run before the write starts. The payload does not fit into the pipe, so on a
  // single thread the write would wait for room that nobody makes.
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      // A read of 0 means the write end is closed and the pipe is empty, which is how the thread
      // learns that it is done.
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  FdOutput out(fds[1]);
  out.write(payload);
  ::close(fds[1]);
  // Joined only after the write end is closed; before that the reader would still be waiting for
  // more bytes. The join also makes it permissible to read the received text here.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, payload);
}

// There is nothing to compare: the test passes when the calls return. An output that cannot be
// written to must not bring the program down.
TEST(FdOutput, DropsBytesOnWriteErrors) {
  FdOutput bad(-1);
  bad.write("ignored");  // EBADF: nothing to see, nothing crashes
  bad.flush();

  // A valid descriptor opened without write access, so the write is refused for another reason
  // than a descriptor that does not exist.
  const int read_only = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  FdOutput wrong_mode(read_only);
  wrong_mode.write("ignored");
  ::close(read_only);
}

}  // namespace
}  // namespace alert_monitor_tui::display
