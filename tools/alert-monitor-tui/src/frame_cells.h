// The cells of a frame's lines: numbers formatted without allocating, texts
// aligned, padded and cut by terminal cells (terminal_text.h), and times.
// Each appends to `out`, a string or a FrameBuffer.
//
// Private to the frame builder (display_frame.cpp).
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "alert_monitor_tui/terminal_text.h"
#include "zorvane_types_core/datetime.h"

namespace alert_monitor_tui::display::frame_cells {

using terminal_text::cell_prefix;
using terminal_text::cell_width;

// Number texts are formatted into a stack buffer; 400 bytes hold any double
// in fixed-point with two decimals (at most 309 integer digits).
using NumberBuffer = std::array<char, 400>;

// Formats with a format compiled at build time, so the redraw parses nothing,
// straight into the buffer: every format used here has at most a sign, "$",
// 309 integer digits, a point, two decimals and "%", well inside the buffer.
template <typename CompiledFormat, typename... Args>
std::string_view format_number(NumberBuffer& buf, const CompiledFormat& format,
                               const Args&... args) {
  const char* end = fmt::format_to(buf.data(), format, args...);
  return {buf.data(), static_cast<std::size_t>(end - buf.data())};
}

// Widths, cuts and padding below count terminal cells (terminal_text.h).

// `text` (safe) left-aligned in `width` cells; never cut.
template <class Out>
void append_left(Out& out, std::string_view text, std::size_t width) {
  out.append(text);
  const std::size_t cells = cell_width(text);
  if (cells < width) out.append(width - cells, ' ');
}

// `text` (safe) right-aligned in `width` cells; never cut.
template <class Out>
void append_right(Out& out, std::string_view text, std::size_t width) {
  const std::size_t cells = cell_width(text);
  if (cells < width) out.append(width - cells, ' ');
  out.append(text);
}

// `text` (safe) cut to at most `keep` cells and "..." when it takes more than
// `limit` cells. Returns the cells appended.
template <class Out>
std::size_t append_cut(Out& out, std::string_view text, std::size_t limit, std::size_t keep) {
  const std::size_t cells = cell_width(text);
  if (cells <= limit) {
    out.append(text);
    return cells;
  }
  const terminal_text::CellPrefix head = cell_prefix(text, keep);
  out.append(head.text);
  out.append("...");
  return head.cells + 3;
}

template <class Out>
void append_hms(Out& out, const zorvane_types_core::LocalDateTime& time) {
  char hms[8];
  zorvane_types_core::format_hms(time, hms);
  out.append(hms, sizeof hms);
}

}  // namespace alert_monitor_tui::display::frame_cells
