// The view of the alert box: what the keys beyond quit change.
//
// The box is live by default: the newest held rows, newest on top. A view
// can be paused (the rows on screen stay where they are while new ones are
// held above them), have a highlighted row (moving through every held row,
// oldest at the bottom), show that row's detail or the key help in place of
// the rows, and filter what is drawn by a minimum tier and a symbol prefix.
// Filters change what is drawn, never what is held.
//
// Rows are named by their index in the held rows (0 the newest). The
// display tells the view when a row arrives at the front and after rows
// were evicted from the back, so that indices keep naming the same rows.
//
// Everything here is a pure function of the state, the key and the held
// rows, so that it can be tested without a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "alert_monitor_core/alert_row.h"
#include "alert_monitor_tui/held_rows.h"
#include "alert_monitor_tui/keys.h"
#include "zorvane_types_core/quality_tier.h"

namespace alert_monitor_tui::view {

// What a key asks of the display and the event loop.
enum class Outcome : std::uint8_t {
  Nothing,  // the key changed nothing
  Redraw,   // the view changed: draw the box again
  Quit,     // stop the program
  Suspend,  // hand the terminal back and stop the process (Ctrl+Z)
};

// The longest symbol filter, in characters (printable ASCII).
inline constexpr std::size_t SYMBOL_FILTER_MAX = 12;

struct ViewState {
  // Paused: the rows on screen stay where they are; `offset` follows the
  // arrivals. Live: the newest rows are drawn and `offset` is 0.
  bool paused = false;
  std::uint64_t arrived = 0;            // rows held since the pause
  std::size_t offset = 0;               // held index where drawing starts
  std::optional<std::size_t> selected;  // held index of the highlighted row
  bool detail = false;                  // the selected row whole in place of the rows
  bool help = false;                    // the key help in place of the rows
  // Drawn filters. Tier C and an empty symbol filter nothing.
  zorvane_types_core::QualityTier min_tier = zorvane_types_core::QualityTier::C;
  std::string symbol;                 // prefix, upper case
  std::optional<std::string> typing;  // the symbol filter being typed
  // The row whose detail was open left the held rows; noted in the footer
  // until the next key.
  bool detail_evicted = false;

  bool live() const noexcept { return !paused; }

  friend bool operator==(const ViewState&, const ViewState&) = default;
};

// True when `row` passes the view's tier and symbol filters.
bool passes(const ViewState& state, const alert_monitor_core::formatter::AlertRow& row) noexcept;

// Held index where the box starts drawing: 0 when live, else the offset.
inline std::size_t first_drawn(const ViewState& state) noexcept {
  return state.paused ? state.offset : 0;
}

// Applies one key. `page` is how many rows the box shows (at least one
// counts). Keys:
//   Ctrl+C quits always; Ctrl+Z suspends always; q and Q quit except while
//   a symbol filter is being typed, where they are characters.
//   help open: any other key closes it.
//   typing: printable characters extend the filter, Backspace shortens it,
//   Enter applies it (empty clears it), Escape cancels it and clears the
//   symbol filter.
//   space: pause, or back to live.  Up/k, Down/j: highlight a row (pausing);
//   the first press highlights the top row shown, later ones move by one.
//   PgUp/PgDn: by a page.  Home: the oldest held row.  End: back to live.
//   Enter: the detail of the highlighted row (the top row shown when none
//   is highlighted); Enter or Backspace closes it.
//   t: the drawn minimum tier C -> B -> A -> C.  /: type a symbol filter.
//   ?: the help.  Escape: closes the help, the detail or the typing, returns
//   a paused box to live, clears the filters of a live box, and quits only
//   from a live box without filters.
// Releases change nothing; repeats act only for the moving keys.
Outcome handle_key(ViewState& state, const keys::KeyEvent& key, const display::HeldRows& rows,
                   std::uint64_t page);

// A row was put at the front of the held rows.
void on_arrival(ViewState& state) noexcept;

// A row was put at held index `index` (a late row placed by its time): a
// paused view keeps the rows it shows and its highlight where they are.
void on_inserted(ViewState& state, std::size_t index) noexcept;

// Rows were evicted from the back; `rows` are those left, `page` as for
// handle_key. A highlighted row that was evicted gives way to the oldest
// row left, kept among the drawn rows; an open detail of it closes
// (detail_evicted) rather than show another row.
void on_evicted(ViewState& state, const display::HeldRows& rows, std::uint64_t page);

// The box now draws `page` rows (a resize): the highlighted row stays among
// them.
void on_page_changed(ViewState& state, const display::HeldRows& rows, std::uint64_t page);

// The footer's note after a detail closed because its row was evicted.
inline constexpr std::string_view DETAIL_EVICTED_NOTE = "detail closed: alert dropped";

// The text that takes the place of the mode (`mode`: "standard" or
// "compact") in the footer: "PAUSED +N" for a paused box, then the active
// filters ("min tier B", "symbol AB*") or the one being typed ("/AB_"),
// then DETAIL_EVICTED_NOTE when it applies, joined with ", ". Empty for a live box without filters,
// whose footer stays as it is.
std::string mode_text(const ViewState& state, std::string_view mode);

}  // namespace alert_monitor_tui::view
