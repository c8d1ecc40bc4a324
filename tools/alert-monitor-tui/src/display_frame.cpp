/*
 * Turns held alert rows and a view into the bytes of one terminal frame, written over the previous
 * one in place. append_frame moves the cursor up by frame_height, then writes a blank line, the
 * top border, the column header, the body and a bottom border carrying the status. The body is
 * either an overlay (help or one alert in detail) or the rows that pass the view's filter, filled
 * up with padding lines so that the height matches the cursor move. The builder's scratch strings
 * are shared by its methods and overwritten from piece to piece, so a builder composes one frame
 * at a time.
 */
#include "alert_monitor_tui/display_frame.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "alert_monitor_tui/display_overlay.h"
#include "alert_monitor_tui/display_style.h"
#include "alert_monitor_tui/terminal_text.h"
#include "frame_cells.h"

namespace alert_monitor_tui::display {
namespace {

using alert_monitor_core::config::DisplayMode;
using alert_monitor_core::formatter::AlertRow;
using terminal_text::cell_width;
using terminal_text::safe_view;

using namespace style;
using namespace frame_cells;

// The start and end of every line inside the box.
constexpr std::string_view LINE_START = "\r\x1b[K";
constexpr std::string_view ROW_OPEN = "\r\x1b[K\x1b[36m\u2502\x1b[0m ";
constexpr std::string_view ROW_CLOSE = "\x1b[36m\u2502\x1b[0m\n";

// "─" is three bytes in UTF-8; runs of it are cut from one long constant.
constexpr std::string_view HORIZONTAL = "\u2500";
// Columns in the prebuilt run, not bytes: the string behind it is 300 bytes long.
constexpr std::size_t HORIZONTAL_RUN_MAX = 100;

// Built on first use and kept until the program ends, so views cut from it stay valid.
const std::string& horizontal_run() {
  static const std::string run = [] {
    std::string s;
    for (std::size_t i = 0; i < HORIZONTAL_RUN_MAX; ++i) s.append(HORIZONTAL);
    return s;
  }();
  return run;
}

// `count` is in columns. Counts above HORIZONTAL_RUN_MAX are written in several pieces, and zero
// writes nothing.
template <class Out>
void append_horizontal(Out& out, std::size_t count) {
  const std::string& run = horizontal_run();
  while (count > 0) {
    const std::size_t n = std::min(count, HORIZONTAL_RUN_MAX);
    // Cutting at a multiple of three bytes keeps each character whole: 32 columns are 96 bytes.
    out.append(std::string_view(run).substr(0, n * HORIZONTAL.size()));
    count -= n;
  }
}

// "(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME NEWS"
// padded to 99 columns: the pieces of the data line, each at its nominal width.
constexpr std::string_view COLUMN_HEADER =
    "(ALRT)      T "
    "SYMBOL"
    " "
    "   PRICE"
    " "
    "   MOVE%"
    " "
    "        VOLUME"
    " "
    "CTY"
    " "
    "      FLOAT"
    " "
    "   RS"
    " T "
    " BARTIME"
    " "
    "NEWS        ";
// ASCII, so bytes are columns. With the space in ROW_OPEN this makes the 100 columns between the
// borders; a changed column width in append_data_line needs the same change here.
static_assert(COLUMN_HEADER.size() == 99);

constexpr std::string_view BLANK_LINE = "\r\x1b[K\n";
constexpr std::string_view TOP_BORDER =
    "\r\x1b[K\x1b[36m\u250c\u2500 ALERTS "
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"  // 91 × "─"
    "\u2510\x1b[0m\n";
// In bytes: line start, colour, corner, one "─", " ALERTS ", the long run, corner, reset, newline.
// In columns it is 1 + 1 + 8 + 91 + 1 = 102, the same as a row with its two borders.
static_assert(TOP_BORDER.size() == 4 + 5 + 3 + 3 + 8 + 91 * 3 + 3 + 4 + 1);

constexpr std::string_view PADDING_LINE =
    "\r\x1b[K\x1b[36m\u2502"
    "                                                                                              "
    "      "
    "\u2502\x1b[0m\n";
// The 100 is the blanks between the borders, equal to the space of ROW_OPEN plus 99 columns of
// content.
static_assert(PADDING_LINE.size() == 4 + 5 + 3 + 100 + 3 + 4 + 1);

// `line` without its colours: the SGR sequences 3x and 9x (foreground
// colours) removed, every other byte kept.
std::string without_colours(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // The length test comes before the indexing, so a sequence cut off at the end of `line` is
    // copied as it is. ROW_OPEN shrinks from 17 bytes to 12: "\x1b[36m" goes, while "\x1b[K" and
    // "\x1b[0m" stay because their third byte is neither 3 nor 9.
    if (line.substr(i, 2) == "\x1b[" && i + 4 < line.size() &&
        (line[i + 2] == '3' || line[i + 2] == '9') && line[i + 4] == 'm') {
      // Four here and one from the loop skip the five bytes of the sequence.
      i += 4;
      continue;
    }
    out.push_back(line[i]);
  }
  return out;
}

}  // namespace

// The frame's fixed lines and its palette, in colour or without.
struct FrameBuilder::Style {
  // Kept together with the lines so that one pointer switches both. append_highlighted takes the
  // border lengths from here, which differ between the two styles.
  const style::Palette* palette;
  std::string row_open;
  std::string row_close;
  std::string top_border;
  std::string padding_line;
};

namespace {

// A function-local static: built once, and its address stays good for every builder's style_.
const FrameBuilder::Style& colour_style() {
  static const FrameBuilder::Style style{&style::COLOUR, std::string(ROW_OPEN),
                                         std::string(ROW_CLOSE), std::string(TOP_BORDER),
                                         std::string(PADDING_LINE)};
  return style;
}

const FrameBuilder::Style& no_colour_style() {
  static const FrameBuilder::Style style{&style::NO_COLOUR, without_colours(ROW_OPEN),
                                         without_colours(ROW_CLOSE), without_colours(TOP_BORDER),
                                         without_colours(PADDING_LINE)};
  return style;
}

}  // namespace

FrameBuilder::FrameBuilder() noexcept : style_(&colour_style()) {}

// Only swaps the pointer, so it affects what is appended afterwards. DIM, RESET and REVERSE do not
// come from the palette and are written in both styles.
void FrameBuilder::use_colour(bool colour) noexcept {
  style_ = colour ? &colour_style() : &no_colour_style();
}

// Makes room for `n` more bytes and leaves size_ alone. Doubling keeps repeated small appends
// cheap: at capacity 4096 with 4000 bytes held, 200 more gives 8192, while 10000 more gives
// exactly 14000. Views into the old block are invalid afterwards.
void FrameBuffer::grow(std::size_t n) {
  const std::size_t needed = size_ + n;
  const std::size_t capacity = std::max({needed, 2 * capacity_, std::size_t{4096}});
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  // The new block is uninitialised, so only the bytes in use are copied; an empty buffer may have
  // no old block to copy from. The members change only after the allocation has succeeded.
  if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

// Lines between the header and the bottom border. An overlay replaces the rows whatever the mode;
// otherwise display_lines counts alerts, and standard mode gives each two lines, so 20 alerts take
// 40 lines.
std::uint64_t body_height(const FrameLayout& layout) noexcept {
  if (layout.overlay_lines > 0) return layout.overlay_lines;
  return layout.mode == DisplayMode::Standard ? 2 * layout.display_lines : layout.display_lines;
}

// The four others are the blank line, the top border, the header and the bottom border.
// append_frame must write exactly this many lines, or the next frame starts at the wrong place.
std::uint64_t frame_height(const FrameLayout& layout) noexcept {
  return body_height(layout) + 4;
}

// Draws with a default ViewState, shared by all calls since it is never changed.
void FrameBuilder::append_frame(FrameBuffer& out, const HeldRows& rows, const FrameLayout& layout,
                                const zorvane_types_core::LocalDateTime& now) {
  static const view::ViewState live;
  append_frame(out, rows, layout, now, live);
}

// Help wins over detail. overlay_ stays empty when neither is open, or when the selected index is
// no longer within `rows`.
void FrameBuilder::build_overlay(const HeldRows& rows, const view::ViewState& view) {
  overlay_.clear();
  if (view.help) {
    const auto help = help_lines();
    overlay_.assign(help.begin(), help.end());
  } else if (view.detail && view.selected && *view.selected < rows.size()) {
    append_detail_lines(overlay_, rows[*view.selected], *style_->palette);
  }
}

// Builds the overlay to count its lines, with the palette in use now. append_frame builds it again
// from its own arguments, so the count holds only for the same rows and view.
std::uint64_t FrameBuilder::overlay_lines_needed(const HeldRows& rows,
                                                 const view::ViewState& view) {
  build_overlay(rows, view);
  return overlay_.size();
}

// `line` must be one finished line that starts with row_open and ends with row_close of the
// current style: both are cut off by length, and a shorter line would make the subtraction wrap.
void FrameBuilder::append_highlighted(FrameBuffer& out, std::string_view line) {
  // Reverse video from after the left border to before the right one,
  // taken up again after every reset inside (outside text holds no ESC).
  const std::size_t open = style_->row_open.size() - 1;  // without its space
  const std::size_t close = style_->row_close.size();
  out.append(line.substr(0, open));
  out.append(style::REVERSE);
  std::string_view text = line.substr(open, line.size() - open - close);
  // Each pass copies up to and including the next reset and turns reverse on again, because a
  // reset inside the line ends it too. What follows the last reset is appended after the loop.
  for (std::size_t at; (at = text.find(style::RESET)) != std::string_view::npos;) {
    out.append(text.substr(0, at + style::RESET.size()));
    out.append(style::REVERSE);
    text.remove_prefix(at + style::RESET.size());
  }
  out.append(text);
  out.append(style::RESET);
  out.append(line.substr(line.size() - close));
}

void FrameBuilder::append_frame(FrameBuffer& out, const HeldRows& rows, const FrameLayout& layout,
                                const zorvane_types_core::LocalDateTime& now,
                                const view::ViewState& view) {
  const style::Palette& palette = *style_->palette;
  const bool standard = layout.mode == DisplayMode::Standard;
  NumberBuffer number;

  // Back to the first line of the box.
  out.append("\x1b[");
  // The cursor rests on the line below the previous bottom border, since every line ends in a
  // newline. For 20 alerts in standard mode this is "\x1b[44A", which lands on the blank line; the
  // previous frame must have had the same height.
  out.append(format_number(number, FMT_COMPILE("{}"), frame_height(layout)));
  out.push_back('A');

  out.append(BLANK_LINE);
  out.append(style_->top_border);
  out.append(style_->row_open);
  out.append(DIM);
  out.append(COLUMN_HEADER);
  out.append(RESET);
  out.append(style_->row_close);

  if (layout.overlay_lines > 0) {
    build_overlay(rows, view);
    // An overlay longer than the layout allows loses its last lines, and a shorter one is padded,
    // so the body keeps its height.
    const std::uint64_t shown = std::min<std::uint64_t>(layout.overlay_lines, overlay_.size());
    for (std::uint64_t i = 0; i < shown; ++i) {
      out.append(style_->row_open);
      out.append(overlay_[i]);
      out.append(style_->row_close);
    }
    for (std::uint64_t i = shown; i < layout.overlay_lines; ++i) out.append(style_->padding_line);
  } else {
    std::uint64_t drawn = 0;
    // `i` indexes all held rows while `drawn` counts those shown: a filtered row uses up no space,
    // and the loop goes on until the body is full or the rows end.
    for (std::size_t i = view::first_drawn(view); i < rows.size() && drawn < layout.display_lines;
         ++i) {
      const HeldRow& held = rows[i];
      if (!view::passes(view, held.row)) continue;
      ++drawn;
      // The selection is an index into `rows`, not a screen position, and an empty one matches
      // nothing. The row goes through line_ first because append_highlighted needs the finished
      // line.
      if (view.selected == i) {
        line_.clear();
        append_data_line(line_, held.row, held.news.get(), held.late);
        append_highlighted(out, line_.view());
        if (!standard) continue;
        line_.clear();
        append_second_line(line_, held.row, held.news.get());
        append_highlighted(out, line_.view());
        continue;
      }
      append_data_line(out, held.row, held.news.get(), held.late);
      if (standard) append_second_line(out, held.row, held.news.get());
    }
    // `drawn` cannot exceed display_lines, so this does not wrap. With 20 places, 7 rows and
    // standard mode it is 26 lines, which with the 14 drawn makes 40.
    const std::uint64_t padding = (layout.display_lines - drawn) * (standard ? 2 : 1);
    for (std::uint64_t i = 0; i < padding; ++i) out.append(style_->padding_line);
  }

  // Bottom border: the status text centred in 100 columns of "─"; the left
  // run gets the smaller half. While the source is down its state replaces
  // the mode; a view other than the live one names itself there
  // (view::mode_text).
  char hms[8];
  // Fills exactly eight characters without a terminator, hence the explicit length wherever `hms`
  // is used.
  zorvane_types_core::format_hms(now, hms);
  // Without connection information the source counts as connected.
  const bool connected = layout.connection == nullptr ||
                         layout.connection->state == ConnectionStatus::State::Connected;
  std::string_view status;
  std::size_t status_cells = 0;
  char connected_status[160];
  if (connected) {
    const std::string_view mode_word = standard ? "standard" : "compact";
    const std::string view_text = view::mode_text(view, mode_word);
    // May view into view_text, which therefore has to outlive the formatting below.
    const std::string_view mode = view_text.empty() ? mode_word : std::string_view(view_text);
    // ASCII, so bytes = columns: at most 47 bytes and the mode text.
    const auto end = fmt::format_to_n(connected_status, sizeof connected_status,
                                      FMT_COMPILE(" {} - {} alerts ({}) - q "),
                                      std::string_view(hms, 8), rows.size(), mode);
    // format_to_n reports the length of the full text even when it had to cut, so the size is
    // limited to what the array holds.
    status = std::string_view(connected_status, std::min(end.size, sizeof connected_status));
    status_cells = status.size();
  } else {
    // Four columns short of the full width, leaving two of "─" on each side of a status at the
    // limit.
    constexpr std::size_t MAX_STATUS_CELLS = 96;
    constexpr std::string_view STATUS_END = ") - q ";
    status_.clear();
    fmt::format_to(std::back_inserter(status_), FMT_COMPILE(" {} - {} alerts ("),
                   std::string_view(hms, 8), rows.size());
    // The lead is at most 40 cells: the state text gets at least 50.
    append_state_text(status_, *layout.connection, layout.status_time,
                      MAX_STATUS_CELLS - status_.size() - STATUS_END.size());
    status_.append(STATUS_END);
    status = status_;
    // Measured in cells, since the state text need not be ASCII; bytes would make the border too
    // short.
    status_cells = cell_width(status);
  }
  // A status wider than the box gets no run instead of a wrapped count. " 09:30:05 - 7 alerts
  // (compact) - q " is 35 columns, so 65 remain: 32 to the left and 33 to the right.
  const std::size_t pad = status_cells > 100 ? 0 : 100 - status_cells;
  out.append(LINE_START);
  out.append(palette.frame);
  out.append("\u2514");
  append_horizontal(out, pad / 2);
  out.append(connected ? DIM : palette.warning);  // not reset before the right-hand run
  out.append(status);
  out.append(palette.after_status);
  append_horizontal(out, pad - pad / 2);
  out.append("\u2518");
  out.append(RESET);
  out.push_back('\n');
}

// Writes the 99 cells under COLUMN_HEADER piece by piece, with a placeholder of the same width for
// each missing value so that later columns keep their place. `number` and scratch_ are reused, so
// each text is appended before the next is made.
void FrameBuilder::append_data_line(FrameBuffer& out, const AlertRow& row, const MergedNews* news,
                                    bool late) {
  const style::Palette& palette = *style_->palette;
  NumberBuffer number;
  out.append(style_->row_open);

  // (time)  T SYMBOL, or [time] for a late row
  out.append(late ? palette.warning : DIM);
  out.push_back(late ? '[' : '(');
  append_hms(out, row.timestamp);
  out.push_back(late ? ']' : ')');
  out.append(RESET);
  out.append("  ");
  out.append(palette.alert_type(row.alert_type));
  // The code and the tier text have a one-cell column: a zero-width
  // character there is padded so that it cannot pull the border left.
  char code[4];
  const std::size_t code_size = terminal_text::encode_safe_scalar(row.alert_type_code, code);
  append_left(out, std::string_view(code, code_size), 1);
  out.append(RESET);
  out.push_back(' ');
  out.append(palette.tier(row.tier));
  append_left(out, safe_view(row.symbol, scratch_), 6);
  out.append(RESET);

  // Price and move.
  out.push_back(' ');
  append_right(out, format_number(number, FMT_COMPILE("${:.2f}"), row.price), 8);
  out.push_back(' ');
  append_right(out, format_number(number, FMT_COMPILE("{:+.2f}%"), row.move_percent), 8);

  // Volume and ratio as "{:>6}({:>5}x)". That text is at least 14 columns,
  // the width of its column, so it needs no further padding.
  out.push_back(' ');
  append_right(out, safe_view(row.volume_display, scratch_), 6);
  out.push_back('(');
  // One decimal would turn 999.97 into "1000.0", six cells in a column of five. NaN fails the
  // comparison and is formatted as a number.
  if (row.volume_ratio >= 999.95) {
    append_right(out, ">999", 5);
  } else {
    append_right(out, format_number(number, FMT_COMPILE("{:.1f}"), row.volume_ratio), 5);
  }
  out.append("x)");

  out.push_back(' ');
  append_right(out, row.country ? safe_view(*row.country, scratch_) : "---", 3);
  out.push_back(' ');
  append_right(out, row.float_display ? safe_view(*row.float_display, scratch_) : "--", 11);

  // Reverse-split date (UTC), tier, bar time.
  out.push_back(' ');
  if (row.reverse_split_date) {
    // No terminator here either; the array size gives the length, the same five cells as the
    // blanks below.
    char month_day[5];
    zorvane_types_core::format_month_day_utc(*row.reverse_split_date, month_day);
    out.append(month_day, sizeof month_day);
  } else {
    out.append(5, ' ');
  }
  out.push_back(' ');
  out.append(palette.tier(row.tier));
  append_left(out, safe_view(row.tier_display, scratch_), 1);
  out.append(RESET);
  out.push_back(' ');
  out.append(DIM);
  if (row.bar_timestamp) {
    append_hms(out, *row.bar_timestamp);
  } else {
    out.append("--------");
  }
  out.append(RESET);

  out.push_back(' ');
  append_news_column(out, row, news);
  out.append(style_->row_close);
}

// Merged news replaces the row's own keywords, but the flag on the row still decides whether there
// is anything to show. "FDA,Merger" is ten cells and gets two blanks; "FDA,Approvals" is thirteen
// and becomes "FDA,Appro...".
void FrameBuilder::append_news_column(FrameBuffer& out, const AlertRow& row,
                                      const MergedNews* news) {
  constexpr std::size_t WIDTH = 12;
  const TextSpan keywords = news ? TextSpan(news->keywords) : row.breaking_news_keywords;
  if (!row.has_breaking_news || keywords.empty()) {
    out.append(WIDTH, ' ');
    return;
  }
  joined_.clear();
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (i > 0) joined_.push_back(',');
    joined_.append(keywords[i]);
  }
  // Up to twelve cells whole, else nine cells and "..."; a cut before a wide
  // character can leave eight, so the result is padded to the column width.
  const std::size_t cells = append_cut(out, safe_view(joined_, scratch_), WIDTH, 9);
  if (cells < WIDTH) out.append(WIDTH - cells, ' ');
}

// Called in standard mode only. The row's flag picks the line, not the presence of `news`.
void FrameBuilder::append_second_line(FrameBuffer& out, const AlertRow& row,
                                      const MergedNews* news) {
  out.append(style_->row_open);
  if (row.has_breaking_news) {
    append_news_line(out, row, news);
  } else {
    append_company_line(out, row);
  }
  out.append(style_->row_close);
}

void FrameBuilder::append_news_line(FrameBuffer& out, const AlertRow& row, const MergedNews* news) {
  // Sentiment bounds are compared as 32-bit floats; NaN falls through to yellow.
  const style::Palette& palette = *style_->palette;
  std::string_view colour = palette.neutral;
  // 0.7f lies slightly below the double 0.7, so comparing with a double would leave out a
  // sentiment stored as the float 0.7.
  if (row.news_sentiment && *row.news_sentiment >= 0.7f) {
    colour = palette.good;
  } else if (row.news_sentiment && *row.news_sentiment <= -0.7f) {
    colour = palette.bad;
  }
  const std::string_view headline = news                ? safe_view(news->headline, scratch_)
                                    : row.news_headline ? safe_view(*row.news_headline, scratch_)
                                                        : "Breaking news available";

  // Indents to the SYMBOL column. 14 blanks, three for ">> " and 82 for the headline make the 99
  // cells of a data line.
  out.append(14, ' ');
  out.append(colour);
  out.append(">> ");
  const std::size_t cells = append_cut(out, headline, 82, 79);
  if (cells < 82) out.append(82 - cells, ' ');
  out.append(RESET);
}

// The name takes at most 30 cells and a sector with industry at most 35; with the two separators
// that is 71 of the 85, leaving 14 for the source. A sector or industry alone is limited only by
// the final cut.
void FrameBuilder::append_company_line(FrameBuffer& out, const AlertRow& row) {
  // name | sector part | source, each cut by its own rule, then the whole.
  joined_.clear();
  append_cut(joined_, row.company_name ? safe_view(*row.company_name, scratch_) : "--", 30, 27);
  joined_.append(" | ");
  if (row.sector && row.industry) {
    // Needs a string of its own, as joined_ already holds the name. The raw parts are sanitised
    // together once joined.
    part_.clear();
    part_.append(*row.sector);
    part_.push_back('/');
    part_.append(*row.industry);
    append_cut(joined_, safe_view(part_, scratch_), 35, 32);
  } else if (row.sector) {
    joined_.append(safe_view(*row.sector, scratch_));
  } else if (row.industry) {
    joined_.append(safe_view(*row.industry, scratch_));
  } else {
    joined_.append("--");
  }
  joined_.append(" | ");
  joined_.append(row.data_source ? safe_view(*row.data_source, scratch_) : "--");

  out.append(DIM);
  out.append(14, ' ');
  // Every piece was sanitised on its way into joined_, so it is only cut here. The indent of 14
  // and these 85 cells make 99.
  const std::size_t cells = append_cut(out, joined_, 85, 82);
  if (cells < 85) out.append(85 - cells, ' ');
  out.append(RESET);
}

}  // namespace alert_monitor_tui::display
