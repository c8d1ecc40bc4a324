// The bytes of one frame of the alert box: a pure function of the rows, the
// layout and the current time.
//
// A frame is H lines (frame_height): the cursor-up sequence that returns to
// the top of the box, a blank line, the top border, the column header, the
// body (one or two lines per drawn row, then padding lines up to the body
// height) and the bottom border with the status text. Every line starts with
// CR and erase-to-end-of-line and ends with LF, so it overwrites what was
// there. The box is 102 cells wide when every value fits its column; a
// longer value pushes the rest of its line to the right and is never cut,
// except for the news column, the headline and the company line. Widths
// count terminal cells (terminal_text.h).
//
// A view (view_state.h) other than the live one changes what the body shows:
// the rows from its offset that pass its filters, the highlighted one in
// reverse video, or the help or the detail of the highlighted row in place
// of the rows; its mode text takes the place of the mode in the footer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alert_monitor_core/alert_row.h"
#include "alert_monitor_core/config.h"
#include "alert_monitor_tui/connection_status.h"
#include "alert_monitor_tui/held_rows.h"
#include "alert_monitor_tui/view_state.h"
#include "zorvane_types_core/datetime.h"

namespace alert_monitor_tui::display {

namespace style {
struct Palette;
}

// A growable byte buffer for frames. Appends are inline, so the many short
// pieces of a line cost a few moves each instead of a library call; the
// storage is kept across clear(), so a steady redraw allocates nothing.
//
// Thread safety: not thread-safe.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  void clear() noexcept { size_ = 0; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_.get(), size_}; }

  void append(std::string_view bytes) {
    const std::size_t n = bytes.size();
    if (n == 0) return;  // an empty view may carry a null pointer
    char* at = reserve_more(n);
    std::memcpy(at, bytes.data(), n);
  }
  void append(const char* bytes, std::size_t n) { append(std::string_view(bytes, n)); }
  void append(std::size_t n, char c) {
    if (n == 0) return;
    char* at = reserve_more(n);
    std::memset(at, c, n);
  }
  void push_back(char c) { *reserve_more(1) = c; }

 private:
  // Makes room for `n` more bytes and returns where they go.
  char* reserve_more(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void grow(std::size_t n);  // out of line: the rare path

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct FrameLayout {
  std::uint64_t display_lines = 3;  // most rows drawn
  alert_monitor_core::config::DisplayMode mode = alert_monitor_core::config::DisplayMode::Standard;
  // The alert source's state. Null or connected leaves the footer exactly as
  // it always is. Otherwise the status text shows the state text
  // (append_state_text) in place of the mode, in the warning colour (yellow)
  // instead of dim, the whole status text within 96 cells so that the border
  // keeps a little of its line on each side.
  const ConnectionStatus* connection = nullptr;
  // The time the retry countdown is measured against.
  ConnectionStatus::Clock::time_point status_time{};
  // Lines of the body while the view shows the help or a detail in place of
  // the rows; 0 otherwise.
  std::uint64_t overlay_lines = 0;
};

// Lines of the body: display_lines (compact) or 2 × display_lines (standard),
// or overlay_lines when that is not 0.
std::uint64_t body_height(const FrameLayout& layout) noexcept;

// Lines of the whole box: body height + 4.
std::uint64_t frame_height(const FrameLayout& layout) noexcept;

// Builds frames. Holds only scratch buffers that it reuses between frames, so
// a steady redraw allocates nothing.
//
// Thread safety: not thread-safe; one builder per display.
class FrameBuilder {
 public:
  FrameBuilder() noexcept;

  struct Style;  // the frame's fixed lines and palette

  // Appends the whole frame to `out`, drawing the first display_lines rows of
  // `rows` (newest first) and counting all of them in the status text, whose
  // clock shows `now`.
  void append_frame(FrameBuffer& out, const HeldRows& rows, const FrameLayout& layout,
                    const zorvane_types_core::LocalDateTime& now);

  // The same through `view`: display_lines rows from view::first_drawn that
  // pass its filters; with overlay_lines, the help or the detail of the
  // selected row instead, cut to overlay_lines lines.
  void append_frame(FrameBuffer& out, const HeldRows& rows, const FrameLayout& layout,
                    const zorvane_types_core::LocalDateTime& now, const view::ViewState& view);

  // Lines that the help or the detail of `view` needs (0 when neither is
  // open or there is no selected row to detail).
  std::uint64_t overlay_lines_needed(const HeldRows& rows, const view::ViewState& view);

  // Colour, or no colour at all (NO_COLOR): the box keeps its layout and its
  // attributes (bold, dim, reverse). Colour by default.
  void use_colour(bool colour) noexcept;

  // Appends the framed data line of `row` (CR ... LF). When `news` is given
  // its keywords replace the row's own. A `late` row (HeldRow::late) shows
  // its time in square brackets and the warning colour, "[09:31:05]", where
  // a live row has "(09:31:05)" dimmed: the same width, so the columns stay.
  void append_data_line(FrameBuffer& out, const alert_monitor_core::formatter::AlertRow& row,
                        const MergedNews* news = nullptr, bool late = false);

  // Appends the framed second line of `row` (standard mode): the news line
  // when the row has breaking news, the company line otherwise. When `news`
  // is given its headline replaces the row's own.
  void append_second_line(FrameBuffer& out, const alert_monitor_core::formatter::AlertRow& row,
                          const MergedNews* news = nullptr);

 private:
  void append_news_column(FrameBuffer& out, const alert_monitor_core::formatter::AlertRow& row,
                          const MergedNews* news);
  void append_news_line(FrameBuffer& out, const alert_monitor_core::formatter::AlertRow& row,
                        const MergedNews* news);
  void append_company_line(FrameBuffer& out, const alert_monitor_core::formatter::AlertRow& row);
  // Appends the framed line in `line` with its text in reverse video.
  void append_highlighted(FrameBuffer& out, std::string_view line);
  // Fills overlay_ with the help or the detail lines of `view`.
  void build_overlay(const HeldRows& rows, const view::ViewState& view);

  const Style* style_;

  std::string scratch_;               // safe form of one outside text
  std::string joined_;                // keywords joined, company line before its cut
  std::string part_;                  // safe form of a second text while joined_ is in use
  std::string status_;                // the footer's status text while the source is down
  FrameBuffer line_;                  // the highlighted row before its reverse video
  std::vector<std::string> overlay_;  // help or detail lines
};

}  // namespace alert_monitor_tui::display
