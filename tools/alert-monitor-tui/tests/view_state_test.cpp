/*
 * Checks the state behind the alert box's keyboard: handle_key changes a ViewState in place and
 * returns whether to redraw, suspend, quit or do nothing. A long table applies one key to one
 * state and compares the state afterwards, while the other tests feed in arrivals, evictions and
 * page changes, and read the status text. Offset and selection are both indexes into the held
 * rows, with 0 the newest, and they count rows that a filter hides. A page, in contrast, counts
 * only the rows that pass.
 */
#include "alert_monitor_tui/view_state.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

namespace alert_monitor_tui::view {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// ViewState and not in the unnamed one below. A dash stands for no value: typing '' means that an
// empty filter is being typed, typing - that none is.
void PrintTo(const ViewState& s, std::ostream* os) {
  *os << "{paused " << s.paused << " arrived " << s.arrived << " offset " << s.offset
      << " selected " << (s.selected ? std::to_string(*s.selected) : "-") << " detail " << s.detail
      << " help " << s.help << " tier " << zorvane_types_core::wire_name(s.min_tier) << " symbol '"
      << s.symbol << "' typing " << (s.typing ? "'" + *s.typing + "'" : "-") << "}";
}

namespace {

using display::HeldRow;
using display::HeldRows;
using keys::Control;
using keys::KeyCode;
using keys::KeyEvent;
using keys::KeyKind;
using zorvane_types_core::QualityTier;

KeyEvent ch(char32_t c, std::uint8_t modifiers = keys::NoModifiers, KeyKind kind = KeyKind::Press) {
  return {KeyCode::Char, c, modifiers, kind};
}
KeyEvent named(KeyCode code, KeyKind kind = KeyKind::Press) {
  return {code, 0, keys::NoModifiers, kind};
}

// Newest first: A B C A B C, two rows on screen.
HeldRows six_rows() {
  HeldRows rows(1000);
  // Each push_front puts its row ahead of the earlier ones, so the indexes used throughout are
  // AAPL 0, AMD 1, TSLA 2, AMZN 3, NVDA 4 and ABC 5. Changing this list shifts the expected
  // numbers in the tests that use it.
  const std::pair<const char*, QualityTier> oldest_first[] = {
      {"ABC", QualityTier::C},  {"NVDA", QualityTier::B}, {"AMZN", QualityTier::A},
      {"TSLA", QualityTier::C}, {"AMD", QualityTier::B},  {"AAPL", QualityTier::A}};
  for (const auto& [symbol, tier] : oldest_first) {
    alert_monitor_core::formatter::AlertRow row;
    row.symbol = symbol;
    row.tier = tier;
    rows.push_front(std::move(row));
  }
  return rows;
}
// With six rows and two on a page, the oldest row is shown from offset 6 - 2 = 4.
constexpr std::uint64_t PAGE = 2;

// No selection is the default because pausing with space highlights nothing; only a move or Enter
// picks a row.
ViewState paused(std::size_t offset = 0, std::optional<std::size_t> selected = std::nullopt) {
  ViewState state;
  state.paused = true;
  state.offset = offset;
  state.selected = selected;
  return state;
}
// Takes the state by value, so a shared base such as live or typing stays as it was for the next
// case.
ViewState with(ViewState state, auto change) {
  change(state);
  return state;
}

TEST(ViewState, KeysTable) {
  const ViewState live;
  const ViewState selected_top = paused(0, 0);
  // Row 3 is the last one drawn from offset 2, so moving down from here has to scroll as well, to
  // offset 3 and row 4.
  const ViewState detail = with(paused(2, 3), [](ViewState& s) { s.detail = true; });
  const ViewState help = with(live, [](ViewState& s) { s.help = true; });
  // The text being typed is kept apart from symbol, the filter in force, and replaces it only on
  // Enter.
  const ViewState typing = with(live, [](ViewState& s) { s.typing = "AM"; });
  const ViewState tier_a = with(live, [](ViewState& s) { s.min_tier = QualityTier::A; });

  // The cases also fix which meaning of a key wins. Control+C and Control+Z act even while typing,
  // whereas a plain q then becomes a letter. Escape undoes one thing at a time: it ends typing,
  // closes the help or the detail, resumes a paused box or clears the filters of a live one, and
  // quits only when nothing of that is left.
  const struct {
    const char* name;
    ViewState before;
    // The kind matters by key: a held Down keeps moving, but a repeated space is ignored, since it
    // would flip the pause back and forth. Alt does not stop Up from moving, while Control turns j
    // into no move at all.
    KeyEvent key;
    // Quit, Suspend and Nothing go with an unchanged state in every case here, so a caller that
    // leaves or suspends finds the view as it was.
    Outcome outcome;
    // Scrolling goes just far enough to show the selected row. Page down from row 0 selects row 2
    // and needs offset 1, where rows 1 and 2 are drawn; page up from row 4 at offset 3 selects row
    // 2, which lies above the view, so the offset becomes 2. When t hides the selected row 2, a
    // tier C row, the selection passes to the older row 3 and the offset stays.
    ViewState after;
  } cases[] = {
      // Quitting and suspending.
      {"escape quits the live box", live, named(KeyCode::Escape), Outcome::Quit, live},
      {"escape clears the filters of a live box first",
       with(tier_a, [](ViewState& s) { s.symbol = "AM"; }), named(KeyCode::Escape), Outcome::Redraw,
       live},
      {"alt+up moves like up and never quits", live, KeyEvent{KeyCode::Up, 0, keys::Alt},
       Outcome::Redraw, selected_top},
      {"escape returns a paused box to live", paused(3), named(KeyCode::Escape), Outcome::Redraw,
       live},
      {"escape closes the detail only", detail, named(KeyCode::Escape), Outcome::Redraw,
       paused(2, 3)},
      {"escape closes the help", help, named(KeyCode::Escape), Outcome::Redraw, live},
      {"escape cancels typing and clears the symbol",
       with(typing, [](ViewState& s) { s.symbol = "X"; }), named(KeyCode::Escape), Outcome::Redraw,
       live},
      {"q quits from the detail", detail, ch('q'), Outcome::Quit, detail},
      {"Q quits from the help", help, ch('Q'), Outcome::Quit, help},
      {"q is a character while typing", typing, ch('q'), Outcome::Redraw,
       with(live, [](ViewState& s) { s.typing = "AMQ"; })},
      {"ctrl+c quits while typing", typing, ch('c', Control), Outcome::Quit, typing},
      {"ctrl+z suspends while typing", typing, ch('z', Control), Outcome::Suspend, typing},
      {"ctrl+z suspends from the help", help, ch('z', Control), Outcome::Suspend, help},

      // Pause.
      {"space pauses", live, ch(' '), Outcome::Redraw, paused()},
      {"space resumes and drops the selection", paused(2, 3), ch(' '), Outcome::Redraw, live},
      {"a repeated space does nothing", live, ch(' ', 0, KeyKind::Repeat), Outcome::Nothing, live},
      {"a released key does nothing", live, named(KeyCode::Down, KeyKind::Release),
       Outcome::Nothing, live},

      // Selecting and scrolling, two rows a page.
      {"down highlights the top row and pauses", live, named(KeyCode::Down), Outcome::Redraw,
       selected_top},
      {"k highlights the top row shown when paused", paused(3), ch('k'), Outcome::Redraw,
       paused(3, 3)},
      {"j moves one older", selected_top, ch('j'), Outcome::Redraw, paused(0, 1)},
      {"a repeated down moves too", selected_top, named(KeyCode::Down, KeyKind::Repeat),
       Outcome::Redraw, paused(0, 1)},
      {"down past the page scrolls", paused(0, 1), named(KeyCode::Down), Outcome::Redraw,
       paused(1, 2)},
      {"up above the view scrolls", paused(3, 3), named(KeyCode::Up), Outcome::Redraw,
       paused(2, 2)},
      {"up at the newest row stays", selected_top, named(KeyCode::Up), Outcome::Nothing,
       selected_top},
      {"down at the oldest row stays", paused(4, 5), named(KeyCode::Down), Outcome::Nothing,
       paused(4, 5)},
      {"page down moves a page", selected_top, named(KeyCode::PageDown), Outcome::Redraw,
       paused(1, 2)},
      {"page up moves a page up", paused(3, 4), named(KeyCode::PageUp), Outcome::Redraw,
       paused(2, 2)},
      {"home goes to the oldest held row", live, named(KeyCode::Home), Outcome::Redraw,
       paused(4, 5)},
      {"end returns to live", paused(4, 5), named(KeyCode::End), Outcome::Redraw, live},
      {"end in the live box does nothing", live, named(KeyCode::End), Outcome::Nothing, live},
      {"moving skips the rows a filter hides",
       with(paused(0, 0), [](ViewState& s) { s.min_tier = QualityTier::A; }), named(KeyCode::Down),
       Outcome::Redraw, with(paused(0, 3), [](ViewState& s) { s.min_tier = QualityTier::A; })},
      {"control+j is no move", selected_top, ch('j', Control), Outcome::Nothing, selected_top},

      // Detail.
      {"enter opens the detail of the selected row", paused(2, 3), named(KeyCode::Enter),
       Outcome::Redraw, detail},
      {"enter in the live box details the top row", live, named(KeyCode::Enter), Outcome::Redraw,
       with(selected_top, [](ViewState& s) { s.detail = true; })},
      {"enter closes the detail", detail, named(KeyCode::Enter), Outcome::Redraw, paused(2, 3)},
      {"backspace closes the detail", detail, named(KeyCode::Backspace), Outcome::Redraw,
       paused(2, 3)},
      {"moving in the detail details the next row", detail, named(KeyCode::Down), Outcome::Redraw,
       with(paused(3, 4), [](ViewState& s) { s.detail = true; })},

      // Filters.
      {"t shows tier B and better", live, ch('t'), Outcome::Redraw,
       with(live, [](ViewState& s) { s.min_tier = QualityTier::B; })},
      {"t after A shows every tier", tier_a, ch('t'), Outcome::Redraw, live},
      {"t moves the selection off a hidden row to an older one", paused(2, 2), ch('t'),
       Outcome::Redraw, with(paused(2, 3), [](ViewState& s) { s.min_tier = QualityTier::B; })},
      {"slash starts typing", live, ch('/'), Outcome::Redraw,
       with(live, [](ViewState& s) { s.typing = ""; })},
      {"typed letters are upper case", with(live, [](ViewState& s) { s.typing = ""; }), ch('n'),
       Outcome::Redraw, with(live, [](ViewState& s) { s.typing = "N"; })},
      {"backspace shortens the filter", typing, named(KeyCode::Backspace), Outcome::Redraw,
       with(live, [](ViewState& s) { s.typing = "A"; })},
      {"enter applies the filter", typing, named(KeyCode::Enter), Outcome::Redraw,
       with(live, [](ViewState& s) { s.symbol = "AM"; })},
      {"an empty filter clears it",
       with(live,
            [](ViewState& s) {
              // Typing is present but empty, so Enter applies the empty text over "AM"; with no
              // symbol left to match, the state equals a fresh one.
              s.typing = "";
              s.symbol = "AM";
            }),
       named(KeyCode::Enter), Outcome::Redraw, live},
      {"non-ASCII is no symbol", typing, ch(U'é'), Outcome::Nothing, typing},
      {"the filter has a limit",
       with(live, [](ViewState& s) { s.typing = std::string(SYMBOL_FILTER_MAX, 'A'); }), ch('B'),
       Outcome::Nothing,
       with(live, [](ViewState& s) { s.typing = std::string(SYMBOL_FILTER_MAX, 'A'); })},

      // Help.
      {"? opens the help", live, ch('?'), Outcome::Redraw, help},
      {"any key closes the help", help, ch('x'), Outcome::Redraw, live},
      {"other keys change nothing", live, ch('x'), Outcome::Nothing, live},
      {"F1 changes nothing", paused(1), KeyEvent{KeyCode::Function, 1}, Outcome::Nothing,
       paused(1)},
  };
  const auto rows = six_rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, and the rows are const, so no case can affect a later one.
    ViewState state = c.before;
    EXPECT_EQ(handle_key(state, c.key, rows, PAGE), c.outcome);
    EXPECT_EQ(state, c.after);
  }

  // Typed "NV" then Enter: the selected AAPL is hidden, NVDA (4) is selected;
  // it is the first row drawn from the offset, so nothing scrolls.
  ViewState state = with(paused(0, 0), [](ViewState& s) { s.typing = "NV"; });
  EXPECT_EQ(handle_key(state, named(KeyCode::Enter), rows, PAGE), Outcome::Redraw);
  EXPECT_EQ(state, with(paused(0, 4), [](ViewState& s) { s.symbol = "NV"; }));
}

TEST(ViewState, FiltersMatchTierAndSymbolPrefix) {
  ViewState state;
  alert_monitor_core::formatter::AlertRow row;
  // Typed filters are upper case, so a lower-case symbol shows that the comparison ignores the
  // row's case too.
  row.symbol = "amzn";
  row.tier = QualityTier::B;
  EXPECT_TRUE(passes(state, row));
  state.symbol = "AM";
  EXPECT_TRUE(passes(state, row)) << "case-insensitive prefix";
  // A filter longer than the symbol must fail even though all four letters of the symbol agree.
  state.symbol = "AMZNX";
  EXPECT_FALSE(passes(state, row));
  // Clearing the symbol leaves the tier alone to decide: B is below the minimum A.
  state.symbol.clear();
  state.min_tier = QualityTier::A;
  EXPECT_FALSE(passes(state, row));
}

TEST(ViewState, ArrivalsKeepThePausedRowsInPlaceAndEvictionsClamp) {
  // Every arrival pushes the held rows one place down. After two of them, offset 1 and selection 2
  // have to become 3 and 4 to point at the same alerts, and the count feeds the "+2" in the status
  // text.
  ViewState state = paused(1, 2);
  on_arrival(state);
  on_arrival(state);
  EXPECT_EQ(state.arrived, 2u);
  EXPECT_EQ(state.offset, 3u);
  EXPECT_EQ(state.selected, 4u);

  ViewState live;
  on_arrival(live);
  EXPECT_EQ(live, ViewState{}) << "the live box follows the newest rows";

  // The selected row was evicted: the oldest passing row left is selected,
  // and its detail closes with a note instead of showing that other row.
  auto rows = six_rows();
  // Dropping the two oldest leaves indexes 0 to 3, so the selection at 4 now points past the end.
  rows.pop_back();
  rows.pop_back();
  state.detail = true;
  // Called after the rows are gone, since it picks the new selection from what is left.
  on_evicted(state, rows, PAGE);
  EXPECT_EQ(state.selected, 3u);
  // Offset 3 still shows row 3, so it is not pulled back to fill the page.
  EXPECT_EQ(state.offset, 3u);
  EXPECT_FALSE(state.detail);
  EXPECT_TRUE(state.detail_evicted);
  EXPECT_EQ(mode_text(state, "standard"), "PAUSED +2, detail closed: alert dropped");
  // The next key clears the note (and is applied as usual).
  EXPECT_EQ(handle_key(state, named(KeyCode::Up), rows, PAGE), Outcome::Redraw);
  EXPECT_FALSE(state.detail_evicted);
  EXPECT_EQ(state.selected, 2u);

  // No passing row left: no selection.
  state.min_tier = QualityTier::A;
  rows.clear();
  on_evicted(state, rows, PAGE);
  // An empty list has no row 0 to fall back on, so the selection must become nullopt and not 0.
  EXPECT_EQ(state.selected, std::nullopt);
  EXPECT_EQ(state.offset, 0u);
}

TEST(ViewState, TheHighlightedRowStaysAmongTheDrawnRows) {
  const auto rows = six_rows();
  // Highlighted at the bottom of a four-row page; the box shrinks to two.
  ViewState state = paused(0, 3);
  // Rows 2 and 3 fit the smaller page, so the offset moves to 3 - 2 + 1 = 2 while the selection
  // stays on its alert.
  on_page_changed(state, rows, PAGE);
  EXPECT_EQ(state.offset, 2u);
  EXPECT_EQ(state.selected, 3u);
  // Enter then opens the row that is drawn.
  EXPECT_EQ(handle_key(state, named(KeyCode::Enter), rows, PAGE), Outcome::Redraw);
  EXPECT_TRUE(state.detail);
  EXPECT_EQ(state.selected, 3u);
}

TEST(ViewState, ModeTextNamesPauseAndFilters) {
  // A live box without filters has no text at all; the caller's word, here "standard", shows only
  // when a live box has a filter, and PAUSED with its count takes its place otherwise. While a
  // filter is being typed, "/XY_" stands where the applied symbol AB would be.
  const struct {
    ViewState state;
    const char* text;
  } cases[] = {
      {ViewState{}, ""},
      {with(paused(), [](ViewState& s) { s.arrived = 7; }), "PAUSED +7"},
      {with(ViewState{}, [](ViewState& s) { s.min_tier = QualityTier::B; }),
       "standard, min tier B"},
      {with(ViewState{}, [](ViewState& s) { s.symbol = "AB"; }), "standard, symbol AB*"},
      {with(paused(),
            [](ViewState& s) {
              s.min_tier = QualityTier::A;
              s.symbol = "AB";
              s.typing = "XY";
            }),
       "PAUSED +0, min tier A, /XY_"},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_text(c.state, "standard"), c.text);
}

}  // namespace
}  // namespace alert_monitor_tui::view
