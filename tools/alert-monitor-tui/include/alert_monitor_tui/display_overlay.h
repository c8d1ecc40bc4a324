// What the box shows in place of its rows while the key help or the detail
// of one alert is open.
//
// Each line is the text of one body line of the box, between its borders:
// exactly 99 cells (OVERLAY_WIDTH), padded with spaces; a longer value is
// cut with "...". Outside texts are sanitised and measured in cells as in the
// rows (terminal_text.h); the lines hold SGR sequences only from the palette.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alert_monitor_tui/display_style.h"
#include "alert_monitor_tui/held_row.h"

namespace alert_monitor_tui::display {

inline constexpr std::size_t OVERLAY_WIDTH = 99;

// The key help, one line per key group.
std::span<const std::string> help_lines();

// Appends the lines of the detail of `held` to `out`: every field the row
// carries, labelled, the absent ones left out (the symbol, type, verdict,
// price and volume lines are always there); at most DETAIL_LIST_MAX lines
// of each list (reasoning, reversal signals), then how many more there are.
void append_detail_lines(std::vector<std::string>& out, const HeldRow& held,
                         const style::Palette& palette);

inline constexpr std::size_t DETAIL_LIST_MAX = 6;

}  // namespace alert_monitor_tui::display
