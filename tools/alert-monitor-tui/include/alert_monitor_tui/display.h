// TerminalDisplay: the alert box on standard output and its legend.
//
// The display holds the newest rows in a ring, filters them by quality tier,
// rings the bell for tier-A rows, merges breaking news into held rows and
// redraws a fixed 102-column box in place: every redraw moves the cursor up
// by the frame height and writes the whole frame again.
//
// Frame height H = drawn lines (compact) or 2 × drawn lines (standard), plus
// 4 lines: a blank line, the top border, the column header and the bottom
// border. The drawn lines are display_lines or, in a terminal too short for
// the whole box, as many as fit (fit_to_rows). print_header reserves H lines; render and clear move
// back over exactly H lines.
//
// The keys beyond quit change the view (view_state.h): pause, highlight and
// scroll, the detail of one row, the help, and filters of what is drawn.
// Whatever the view, every row is received, filtered by min_tier, held and
// evicted as in the live box, and the bell rings. While the help or a
// detail is open the box grows to show it (within the terminal's height);
// the box is drawn afresh, as after a resize, whenever its height changes.
//
// Texts that arrive from outside are sanitised before they are measured and
// drawn (terminal_text.h), so a feed can neither move the cursor nor break
// the alignment of the box.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "alert_monitor_core/alert_row.h"
#include "alert_monitor_core/config.h"
#include "alert_monitor_tui/box_locator.h"
#include "alert_monitor_tui/display_frame.h"
#include "alert_monitor_tui/keys.h"
#include "alert_monitor_tui/terminal_output.h"
#include "alert_monitor_tui/terminal_signals.h"
#include "alert_monitor_tui/view_state.h"
#include "zorvane_types_core/datetime.h"
#include "zorvane_types_core/quality_tier.h"

namespace alert_monitor_tui::display {

using alert_monitor_core::config::DisplayMode;
using alert_monitor_core::formatter::AlertRow;

// Returns the current wall-clock time in the machine's local zone; the footer
// shows it. The default reads the system clock and converts with localtime_r.
using WallClock = std::function<zorvane_types_core::LocalDateTime()>;

WallClock system_wall_clock();

// Thread safety: not thread-safe; one owner (the event-loop task) uses it.
class TerminalDisplay {
 public:
  // Takes the display settings from `config`, the minimum tier through
  // Config::min_quality_tier. Draws on standard output, writes the legend to
  // standard error and reads the system clock. Writes nothing yet.
  explicit TerminalDisplay(const alert_monitor_core::config::Config& config);

  // The same with injected sinks and clock (tests, benchmarks). `out` and
  // `err` must remain live while this display is in use.
  TerminalDisplay(const alert_monitor_core::config::Config& config, TerminalOutput& out,
                  TerminalOutput& err, WallClock clock);

  TerminalDisplay(const TerminalDisplay&) = delete;
  TerminalDisplay& operator=(const TerminalDisplay&) = delete;

  // Colour, or none at all (NO_COLOR set and not empty): the legend and the
  // box keep their text and attributes, without colours. Call before
  // print_header.
  void use_colour(bool colour) noexcept;

  // Wraps the notifications and the title (display.notify, display.title)
  // for tmux passthrough (TMUX set). Call before the first frame.
  void use_tmux_passthrough(bool tmux) noexcept;

  // Applies a key to the view (view::handle_key) and redraws when the view
  // changed. Returns what the key asks of the caller: Quit and Suspend are
  // the caller's to act on.
  view::Outcome handle_key(const keys::KeyEvent& key);

  // Writes the legend to standard error, then H line feeds to standard
  // output to reserve the lines of the box. Call once, before render.
  void print_header();

  // Drops a row below the minimum tier without writing anything. Otherwise
  // puts the row on top, evicts the oldest rows beyond max_alerts, and
  // redraws; for a tier-A row, when audio alerts are on, that frame's write
  // starts with a bell (BEL). A frame rings once however many tier-A rows it
  // is the first to show: bells written together sound as one on any
  // terminal, and each costs the terminal as much as a tenth of a frame.
  // A tier-A row is also notified (display.notify) and becomes the title's
  // last tier-A alert (display.title); those too travel at the head of a
  // frame (terminal_signals.h), after the bell.
  void add_alert(AlertRow row);

  // A row that arrives after its time (HeldRow::late): dropped below the
  // minimum tier, as add_alert does; otherwise placed among the held rows by
  // its alert time (after every row of the same or a later time), drawn with
  // the late mark, and never rung for. Held rows keep the newest: a late row
  // older than every row of a full ring is dropped, otherwise the oldest
  // gives way. Redraws like add_alert.
  void add_late_alert(AlertRow row);

  // Marks every row on screen (the first display_lines held rows, and those
  // that a paused or filtered view draws, and the selected one) whose
  // symbol equals `symbol` byte for byte: sets has_breaking_news, the
  // headline, the news time (absent when not given) and the keywords; sets
  // the sentiment only when one is given. The headline, time and keywords
  // are copied once and shared by the matching rows (HeldRow). Redraws once
  // when at least one row matched; otherwise writes nothing. Rows further
  // back are never drawn again (rows only move back as new ones arrive), so
  // news is not merged into them: with a thousand rows held, that walk would
  // cost more than the rest of the alert path.
  void update_news_context(std::string_view symbol, std::string_view headline,
                           std::optional<std::string_view> latest_news_ts,
                           std::span<const std::string> keywords,
                           std::optional<float> news_sentiment);

  // Redraws the whole box in place: H lines, built in one buffer and written
  // with one write, then flushed. Inside a batch it also draws what the
  // batch has changed so far, so end_batch then draws only later changes.
  void render();

  // From now on, each render first calls `resizes` and, when its value has
  // changed since the last look, draws the whole screen afresh in one frame:
  // erases it, writes the legend (to the box's output, in order with the
  // frame) and the reserved lines again, and then the frame, at the top of
  // the screen. A terminal that reflows its lines on a resize moves the old
  // box where the in-place redraw cannot find it; this puts one box back.
  // `resizes` is a counter of resizes, such as terminal::resize_count.
  // Without it the display never looks.
  void follow_resizes(std::function<std::uint64_t()> resizes);

  // From now on the box is kept within the terminal's height: `rows` gives
  // the terminal's rows (nullopt when unknown), read now and after every
  // resize. When the whole box and the line below it would not fit, only as
  // many rows as fit are drawn (newest first), with the borders, the header
  // and the footer; the footer still counts every held row. Without it the
  // box always has display_lines rows.
  void fit_to_rows(std::function<std::optional<std::uint64_t>()> rows);

  // Draws the box afresh below the cursor: the reserved lines, then the
  // frame, fitted to the terminal's rows as they are now. For a terminal
  // whose screen someone else has written to (the shell, while the program
  // was stopped).
  void redraw_below();

  // From now on the display asks the terminal where the cursor is (ESC [ 6
  // n) after the next frame and after every frame drawn afresh, and learns
  // from the answers that handle_key passes it (KeyCode::CursorPosition)
  // where the box ends (box_locator.h). Only for a terminal in raw mode
  // whose keys are read: the answer arrives as input.
  void ask_cursor_positions() noexcept;

  // After a stop the program did not make (SIGSTOP, then SIGCONT): asks
  // where the cursor is and holds every frame until the answer, then draws
  // the box in place when nobody wrote below it, else below
  // (redraw_below). Without ask_cursor_positions, or with a terminal that
  // does not answer, draws below at once.
  void locate_box();
  // The answer did not come in time: draws below. Does nothing unless
  // locate_box is waiting.
  void give_up_locating();
  bool locating() const noexcept { return locator_.locating(); }
  // Queries whose answers are still on their way, from a terminal that
  // answers: they must be read before the terminal goes back to the shell.
  std::uint64_t unanswered_cursor_queries() const noexcept;
  // `count` of them were read before they reached the keys.
  void cursor_answers_dropped(std::uint64_t count) noexcept { locator_.answers_lost(count); }

  // Between begin_batch and end_batch, add_alert and update_news_context
  // change the rows but postpone their redraw (and bell); end_batch
  // redraws once when any was postponed. A burst of queued events then costs
  // one frame instead of one per event, and the screen ends up the same.
  void begin_batch() noexcept { batching_ = true; }
  void end_batch();

  // Erases the box and leaves the cursor at its top-left corner, on empty
  // lines; the terminal's own title comes back (popped) when the box had set
  // one. The held rows stay.
  void clear();

  // The alert source's state. A new display counts as connected; in any
  // other state the footer shows it in place of the mode, in yellow
  // (FrameLayout::connection), its retry countdown as of each render. A
  // change redraws (at end_batch inside a batch); setting the same state
  // again writes nothing.
  void set_connection(ConnectionStatus status);
  const ConnectionStatus& connection() const noexcept { return connection_; }

  // Observers, for the event loop and tests.
  const view::ViewState& view() const noexcept { return view_; }
  std::size_t alert_count() const noexcept { return alerts_.size(); }
  const HeldRows& alerts() const noexcept { return alerts_; }
  zorvane_types_core::QualityTier min_tier() const noexcept { return min_tier_; }
  std::uint64_t frame_height() const noexcept { return display::frame_height(layout()); }

 private:
  FrameLayout layout() const noexcept {
    return {drawn_lines_, display_mode_, &connection_, ConnectionStatus::Clock::now(),
            overlay_lines_};
  }
  // Sets overlay_lines_ from the view: the lines of its help or detail, at
  // least the body's usual height, at most what the terminal has room for.
  void fit_overlay();
  // render() now, or at end_batch() while a batch is open.
  void redraw();
  // Sets drawn_lines_ from display_lines_ and the terminal's rows.
  void fit_to_terminal();
  // The whole screen anew: erased, the legend, the reserved lines, the box.
  void render_screen();
  // Empties the frame buffer and puts a pending bell, then the signals due
  // (notification, title), at its head; writes the title's push, when due,
  // ahead of the frame.
  void start_frame();
  // Writes the cursor query after a frame, when one is due.
  void ask_where_the_box_ends();
  std::optional<std::uint64_t> terminal_rows() const { return rows_ ? rows_() : std::nullopt; }

  TerminalOutput& out_;
  TerminalOutput& err_;
  WallClock clock_;

  // Newest first, at most max_alerts; slots are made as rows first arrive,
  // so a huge max_alerts reserves nothing up front.
  HeldRows alerts_;
  std::uint64_t display_lines_;
  std::uint64_t drawn_lines_;        // display_lines_, or fewer when the terminal is short
  std::uint64_t overlay_lines_ = 0;  // body lines of the help or detail; 0 when closed
  std::uint64_t shown_height_ = 0;   // frame height on screen, 0 before the first
  bool audio_alerts_;
  DisplayMode display_mode_;
  zorvane_types_core::QualityTier min_tier_;
  ConnectionStatus connection_;
  bool colour_ = true;
  view::ViewState view_;

  std::function<std::uint64_t()> resizes_;
  std::function<std::optional<std::uint64_t>()> rows_;
  std::uint64_t resizes_seen_ = 0;

  bool batching_ = false;
  bool redraw_pending_ = false;
  // A tier-A row was added since the last frame: the next one rings.
  bool bell_pending_ = false;
  TerminalSignals signals_;
  std::string signal_head_;   // reused by every frame
  std::string signal_plain_;  // the title's push, written ahead of its frame

  BoxLocator locator_;
  bool ask_cursor_ = false;  // ask_cursor_positions was called
  bool query_due_ = false;   // the next frame is followed by a cursor query

  FrameBuilder builder_;
  FrameBuffer frame_;  // reused by every render, so a steady redraw allocates nothing
};

}  // namespace alert_monitor_tui::display
