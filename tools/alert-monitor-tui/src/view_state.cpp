#include "alert_monitor_tui/view_state.h"

#include <fmt/format.h>

#include <algorithm>

namespace alert_monitor_tui::view {
namespace {

using display::HeldRow;
using keys::KeyCode;
using keys::KeyEvent;
using keys::KeyKind;
using zorvane_types_core::QualityTier;
using Rows = display::HeldRows;

constexpr std::uint8_t COMMAND_MODIFIERS =
    keys::Control | keys::Alt | keys::Super | keys::Hyper | keys::Meta;

char upper_ascii(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// A plain character: `ch` typed without Control, Alt or the like (Shift is
// how some characters are typed at all).
bool is_char(const KeyEvent& key, char32_t ch) noexcept {
  return key.code == KeyCode::Char && key.ch == ch && (key.modifiers & COMMAND_MODIFIERS) == 0;
}

bool is_control(const KeyEvent& key, char32_t ch) noexcept {
  return key.code == KeyCode::Char && key.ch == ch && (key.modifiers & keys::Control) != 0;
}

// Terminals send Backspace as DEL or as Ctrl+H.
bool is_backspace(const KeyEvent& key) noexcept {
  return key.code == KeyCode::Backspace || is_control(key, U'h');
}

std::optional<std::size_t> first_passing_from(const ViewState& state, const Rows& rows,
                                              std::size_t from) {
  for (std::size_t i = from; i < rows.size(); ++i) {
    if (passes(state, rows[i].row)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> last_passing_up_to(const ViewState& state, const Rows& rows,
                                              std::size_t up_to) {
  if (rows.empty()) return std::nullopt;
  for (std::size_t i = std::min(up_to, rows.size() - 1) + 1; i-- > 0;) {
    if (passes(state, rows[i].row)) return i;
  }
  return std::nullopt;
}

// Moves the selection `steps` passing rows older (positive) or newer
// (negative), stopping at the last one there is.
void move_selection(ViewState& state, const Rows& rows, std::int64_t steps) {
  std::size_t at = *state.selected;
  for (; steps > 0; --steps) {
    const auto next = first_passing_from(state, rows, at + 1);
    if (!next) break;
    at = *next;
  }
  for (; steps < 0 && at > 0; ++steps) {
    const auto next = last_passing_up_to(state, rows, at - 1);
    if (!next) break;
    at = *next;
  }
  state.selected = at;
}

// Scrolls so that the selected row is among the `page` rows drawn.
void reveal(ViewState& state, const Rows& rows, std::uint64_t page) {
  if (!state.selected) return;
  const std::size_t selected = *state.selected;
  if (selected < state.offset) {
    state.offset = selected;
    return;
  }
  // Already among the first `page` passing rows from the offset: stay.
  // Otherwise start at the row `page` - 1 passing rows newer than it.
  std::size_t start = selected;
  for (std::uint64_t shown = 1; shown < std::max<std::uint64_t>(page, 1); ++shown) {
    if (start == 0) return;
    const auto newer = last_passing_up_to(state, rows, start - 1);
    if (!newer || *newer < state.offset) return;
    start = *newer;
  }
  state.offset = std::max(state.offset, start);
}

void go_live(ViewState& state) noexcept {
  state.paused = false;
  state.arrived = 0;
  state.offset = 0;
  state.selected.reset();
  state.detail = false;
}

void pause(ViewState& state) noexcept {
  if (state.paused) return;
  state.paused = true;
  state.arrived = 0;
  state.offset = 0;
}

// Highlights the top row shown. False when no row is shown.
bool select_top(ViewState& state, const Rows& rows) {
  const auto top = first_passing_from(state, rows, first_drawn(state));
  if (!top) return false;
  pause(state);
  state.selected = top;
  return true;
}

// After a filter changed: keep the selection on a row that passes, the
// nearest older one or else the nearest newer one.
void settle_selection(ViewState& state, const Rows& rows, std::uint64_t page) {
  if (!state.selected) return;
  if (!passes(state, rows[*state.selected].row)) {
    auto moved = first_passing_from(state, rows, *state.selected);
    if (!moved) moved = last_passing_up_to(state, rows, *state.selected);
    state.selected = moved;
    if (!moved) state.detail = false;
  }
  reveal(state, rows, page);
}

Outcome handle_typing(ViewState& state, const KeyEvent& key, const Rows& rows, std::uint64_t page) {
  std::string& typed = *state.typing;
  if (key.code == KeyCode::Escape) {
    state.typing.reset();
    state.symbol.clear();
    return Outcome::Redraw;
  }
  if (key.code == KeyCode::Enter) {
    state.symbol = std::move(typed);
    state.typing.reset();
    settle_selection(state, rows, page);
    return Outcome::Redraw;
  }
  if (is_backspace(key)) {
    if (typed.empty()) return Outcome::Nothing;
    typed.pop_back();
    return Outcome::Redraw;
  }
  // Symbols are printable ASCII; anything else is not part of one.
  if (key.code == KeyCode::Char && (key.modifiers & COMMAND_MODIFIERS) == 0 && key.ch > U' ' &&
      key.ch < 0x7F) {
    if (typed.size() >= SYMBOL_FILTER_MAX) return Outcome::Nothing;
    typed.push_back(upper_ascii(static_cast<char>(key.ch)));
    return Outcome::Redraw;
  }
  return Outcome::Nothing;
}

}  // namespace

bool passes(const ViewState& state, const alert_monitor_core::formatter::AlertRow& row) noexcept {
  if (!zorvane_types_core::meets_minimum(row.tier, state.min_tier)) return false;
  if (state.symbol.size() > row.symbol.size()) return false;
  for (std::size_t i = 0; i < state.symbol.size(); ++i) {
    if (upper_ascii(row.symbol[i]) != state.symbol[i]) return false;
  }
  return true;
}

Outcome handle_key(ViewState& state, const KeyEvent& key, const Rows& rows, std::uint64_t page) {
  if (key.kind == KeyKind::Release) return Outcome::Nothing;
  // The note that a detail closed stays until the next key.
  if (state.detail_evicted) {
    state.detail_evicted = false;
    const Outcome outcome = handle_key(state, key, rows, page);
    return outcome == Outcome::Nothing ? Outcome::Redraw : outcome;
  }
  if (key.kind == KeyKind::Press) {
    // Ctrl+C with Shift is not Ctrl+C (keys::is_quit_key).
    if (keys::is_quit_key(key) && key.code == KeyCode::Char && key.ch == U'c') {
      return Outcome::Quit;
    }
    if (keys::is_suspend_key(key)) return Outcome::Suspend;
  }
  const bool press = key.kind == KeyKind::Press;

  if (state.typing) return press ? handle_typing(state, key, rows, page) : Outcome::Nothing;

  // q and Q quit from anywhere but the typing of a filter.
  if (keys::is_quit_key(key) && key.code == KeyCode::Char) return Outcome::Quit;
  if (state.help) {
    if (!press) return Outcome::Nothing;
    state.help = false;
    return Outcome::Redraw;
  }

  // Moving keys, which also act on repeats.
  std::optional<std::int64_t> steps;
  const auto page_steps = static_cast<std::int64_t>(std::max<std::uint64_t>(page, 1));
  if (key.code == KeyCode::Up || is_char(key, U'k')) steps = -1;
  if (key.code == KeyCode::Down || is_char(key, U'j')) steps = 1;
  if (key.code == KeyCode::PageUp) steps = -page_steps;
  if (key.code == KeyCode::PageDown) steps = page_steps;
  if (steps) {
    if (!state.selected) return select_top(state, rows) ? Outcome::Redraw : Outcome::Nothing;
    const ViewState before = state;
    move_selection(state, rows, *steps);
    reveal(state, rows, page);
    return state == before ? Outcome::Nothing : Outcome::Redraw;
  }
  if (!press) return Outcome::Nothing;

  if (state.detail &&
      (key.code == KeyCode::Enter || is_backspace(key) || key.code == KeyCode::Escape)) {
    state.detail = false;
    return Outcome::Redraw;
  }
  switch (key.code) {
    case KeyCode::Escape:
      if (state.live()) {
        // A filtered box looks like a box with few alerts: Escape first
        // shows them all again, and quits only from the plain live box.
        if (state.symbol.empty() && state.min_tier == QualityTier::C) return Outcome::Quit;
        state.symbol.clear();
        state.min_tier = QualityTier::C;
        return Outcome::Redraw;
      }
      go_live(state);
      return Outcome::Redraw;
    case KeyCode::End:
      if (state.live()) return Outcome::Nothing;
      go_live(state);
      return Outcome::Redraw;
    case KeyCode::Home: {
      const auto oldest = last_passing_up_to(state, rows, rows.size());
      if (!oldest) return Outcome::Nothing;
      pause(state);
      state.selected = oldest;
      reveal(state, rows, page);
      return Outcome::Redraw;
    }
    case KeyCode::Enter:
      if (!state.selected && !select_top(state, rows)) return Outcome::Nothing;
      state.detail = true;
      return Outcome::Redraw;
    default:
      break;
  }
  if (is_char(key, U' ')) {
    if (state.paused) {
      go_live(state);
    } else {
      pause(state);
    }
    return Outcome::Redraw;
  }
  if (is_char(key, U't')) {
    state.min_tier = state.min_tier == QualityTier::C   ? QualityTier::B
                     : state.min_tier == QualityTier::B ? QualityTier::A
                                                        : QualityTier::C;
    settle_selection(state, rows, page);
    return Outcome::Redraw;
  }
  if (is_char(key, U'/')) {
    state.typing.emplace();
    return Outcome::Redraw;
  }
  if (is_char(key, U'?')) {
    state.help = true;
    return Outcome::Redraw;
  }
  return Outcome::Nothing;
}

void on_arrival(ViewState& state) noexcept {
  if (!state.paused) return;
  ++state.arrived;
  ++state.offset;
  if (state.selected) ++*state.selected;
}

void on_inserted(ViewState& state, std::size_t index) noexcept {
  if (index == 0) {
    on_arrival(state);
    return;
  }
  if (!state.paused) return;
  ++state.arrived;
  if (index <= state.offset) ++state.offset;
  if (state.selected && index <= *state.selected) ++*state.selected;
}

void on_evicted(ViewState& state, const Rows& rows, std::uint64_t page) {
  if (state.selected && *state.selected >= rows.size()) {
    // The detail showed that row: another row in its place would pass for
    // it, so the detail closes and says why.
    if (state.detail) {
      state.detail = false;
      state.detail_evicted = true;
    }
    state.selected = last_passing_up_to(state, rows, rows.size());
  }
  if (state.offset >= rows.size()) state.offset = rows.empty() ? 0 : rows.size() - 1;
  reveal(state, rows, page);
}

void on_page_changed(ViewState& state, const Rows& rows, std::uint64_t page) {
  reveal(state, rows, page);
}

namespace {

// The filters hold only printable ASCII (handle_key admits nothing else);
// the footer is measured in bytes, so it keeps to that whatever a state holds.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c >= ' ' && c < 0x7F) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string mode_text(const ViewState& state, std::string_view mode) {
  std::string text;
  const auto add = [&text](std::string_view piece) {
    if (!text.empty()) text.append(", ");
    text.append(piece);
  };
  if (state.paused) add(fmt::format("PAUSED +{}", state.arrived));
  if (state.min_tier != QualityTier::C) {
    add(fmt::format("min tier {}", zorvane_types_core::wire_name(state.min_tier)));
  }
  if (state.typing) {
    add(fmt::format("/{}_", printable(*state.typing)));
  } else if (!state.symbol.empty()) {
    add(fmt::format("symbol {}*", printable(state.symbol)));
  }
  if (state.detail_evicted) add(DETAIL_EVICTED_NOTE);
  if (text.empty()) return text;
  if (!state.paused) text.insert(0, std::string(mode) + ", ");
  return text;
}

}  // namespace alert_monitor_tui::view
