// BoxLocator: where the box is after a stop the program did not make.
//
// Ctrl+Z and SIGTSTP erase the box before the process stops, so it is drawn
// afresh below whatever the shell printed meanwhile. SIGSTOP gives no such
// chance: the stale box stays on screen, and on SIGCONT the program cannot
// tell from its own state whether the shell wrote below it. The terminal
// can: asked with ESC [ 6 n, it answers where the cursor is. The locator
// keeps the answer that followed the last frame drawn afresh (in-place
// frames leave the cursor where it was), and after the outside stop
// compares a fresh answer with it: the same spot means nobody wrote, and the
// box is drawn in place over the stale one; anything else, no answer, or a
// box that ends on the screen's last line (where text that scrolled the
// screen leaves the cursor on the same spot) means it is drawn below.
//
// Answers come back in the order the queries went out, through the key
// reader; the locator counts both to know which query an answer is for.
//
// Thread safety: not thread-safe; the display's owner only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace alert_monitor_tui::display {

struct CursorSpot {
  std::uint32_t row = 0;  // from 1
  std::uint32_t column = 0;
  friend bool operator==(const CursorSpot&, const CursorSpot&) = default;
};

enum class Placement { InPlace, Below };

class BoxLocator {
 public:
  // The query, written to the terminal after the frame it is about.
  static constexpr std::string_view QUERY = "\x1b[6n";

  // A query went out after a frame drawn afresh (or the first frame): its
  // answer is where the box ends, on a screen of `screen_rows` rows.
  void asked_after_frame(std::optional<std::uint64_t> screen_rows) noexcept;

  // A query went out after an outside stop; locating() until it is answered
  // or given up.
  void asked_to_locate() noexcept;
  bool locating() const noexcept { return locate_query_ != 0; }

  // An answer from the terminal. Returns the placement once the answer to
  // the locating query is in; `screen_rows` is the screen's height now.
  std::optional<Placement> on_answer(CursorSpot spot,
                                     std::optional<std::uint64_t> screen_rows) noexcept;

  // No answer in time: the box goes below. Answers still on their way are
  // not taken for later queries. A terminal that has never answered is
  // taken to be one that does not (silent).
  Placement give_up() noexcept;

  // True once a query went unanswered on a terminal that never answered:
  // asking it again would only cost waits.
  bool silent() const noexcept { return silent_; }

  // `count` answers were read by someone else (and dropped): they count as
  // answered, telling nothing.
  void answers_lost(std::uint64_t count) noexcept;

  // Queries whose answers have not come yet (they would reach the shell if
  // the program ended now).
  std::uint64_t unanswered() const noexcept { return asked_ - answered_; }

 private:
  std::uint64_t asked_ = 0;
  std::uint64_t answered_ = 0;
  std::uint64_t frame_query_ = 0;   // the query after the last afresh frame; 0: none
  std::uint64_t locate_query_ = 0;  // 0: not locating
  std::optional<CursorSpot> box_end_;
  std::optional<std::uint64_t> rows_at_box_end_;
  std::optional<std::uint64_t> rows_asked_;  // screen rows when frame_query_ went out
  std::uint64_t ignored_through_ = 0;        // answers up to here are for given-up queries
  bool silent_ = false;
};

}  // namespace alert_monitor_tui::display
