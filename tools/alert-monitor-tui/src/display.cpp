#include "alert_monitor_tui/display.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "alert_monitor_tui/display_style.h"

namespace alert_monitor_tui::display {
namespace {

using namespace style;
using zorvane_types_core::QualityTier;

// The legend on standard error. The exchange line is fixed text: it names the
// default exchange whatever the source.
std::string legend(const Palette& palette) {
  using zorvane_types_alerts::AlertType;
  return fmt::format(
      "{bold}Alert Monitor{reset}\n"
      "{dim}Monitoring: zorvane.alerts.evaluated{reset}\n"
      "\n"
      "{dim}Alert Types:{reset}\n"
      "  {hod}H{reset} HOD Break  {lod}L{reset} LOD Break  {vol}V{reset} Vol Accel  "
      "{top}T{reset} Top Rev  {bot}B{reset} Bot Rev\n"
      "\n"
      "{dim}Quality Tiers:{reset}\n"
      "  {tier_a}A{reset} High  {tier_b}B{reset} Medium  {tier_c}C{reset} Low\n"
      "\n"
      "{dim}Columns:{reset}\n"
      "  RS = Reverse Split Date (if recent)\n"
      "  NEWS = Breaking News Keywords\n"
      "\n",
      fmt::arg("bold", BOLD), fmt::arg("dim", DIM), fmt::arg("reset", RESET),
      fmt::arg("hod", palette.alert_type(AlertType::HodBreak)),
      fmt::arg("lod", palette.alert_type(AlertType::LodBreak)),
      fmt::arg("vol", palette.alert_type(AlertType::VolumeAcceleration)),
      fmt::arg("top", palette.alert_type(AlertType::TopReversal)),
      fmt::arg("bot", palette.alert_type(AlertType::BottomReversal)),
      fmt::arg("tier_a", palette.tier(QualityTier::A)),
      fmt::arg("tier_b", palette.tier(QualityTier::B)),
      fmt::arg("tier_c", palette.tier(QualityTier::C)));
}

}  // namespace

WallClock system_wall_clock() {
  return [] {
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return zorvane_types_core::to_local(now);
  };
}

TerminalDisplay::TerminalDisplay(const alert_monitor_core::config::Config& config)
    : TerminalDisplay(config, standard_output(), standard_error(), system_wall_clock()) {}

TerminalDisplay::TerminalDisplay(const alert_monitor_core::config::Config& config,
                                 TerminalOutput& out, TerminalOutput& err, WallClock clock)
    : out_(out),
      err_(err),
      clock_(clock ? std::move(clock) : system_wall_clock()),
      alerts_(config.display.max_alerts),
      display_lines_(config.display.display_lines),
      drawn_lines_(config.display.display_lines),
      audio_alerts_(config.display.audio_alerts),
      display_mode_(config.display.display_mode),
      min_tier_(config.min_quality_tier()),
      signals_({config.display.notify, config.display.title, false}) {}

void TerminalDisplay::use_tmux_passthrough(bool tmux) noexcept {
  SignalSettings settings = signals_.settings();
  settings.tmux = tmux;
  signals_.set_settings(settings);
}

void TerminalDisplay::use_colour(bool colour) noexcept {
  colour_ = colour;
  builder_.use_colour(colour);
}

void TerminalDisplay::print_header() {
  fit_to_terminal();
  err_.write(legend(colour_ ? COLOUR : NO_COLOUR));
  err_.flush();
  shown_height_ = frame_height();
  const std::string reserved(shown_height_, '\n');
  out_.write(reserved);
  out_.flush();
}

view::Outcome TerminalDisplay::handle_key(const keys::KeyEvent& key) {
  if (key.code == keys::KeyCode::CursorPosition) {
    const auto placement = locator_.on_answer({key.row, key.column}, terminal_rows());
    if (placement == Placement::InPlace) {
      render();
    } else if (placement == Placement::Below) {
      redraw_below();
    }
    return view::Outcome::Nothing;
  }
  const view::Outcome outcome = view::handle_key(view_, key, alerts_, drawn_lines_);
  if (outcome == view::Outcome::Redraw) redraw();
  return outcome;
}

void TerminalDisplay::add_alert(AlertRow row) {
  if (!zorvane_types_core::meets_minimum(row.tier, min_tier_)) return;
  // The bell travels at the head of the frame that shows its row: one write
  // for both, and one bell for all the tier-A rows of a batch.
  if (row.tier == QualityTier::A && audio_alerts_) bell_pending_ = true;
  if (row.tier == QualityTier::A) signals_.on_tier_a_alert(row);
  const bool evicted = alerts_.push_front(std::move(row));
  view::on_arrival(view_);
  if (evicted) view::on_evicted(view_, alerts_, drawn_lines_);
  redraw();
}

void TerminalDisplay::add_late_alert(AlertRow row) {
  if (!zorvane_types_core::meets_minimum(row.tier, min_tier_)) return;
  // Newest first: the late row goes before the first row that is older.
  // Late rows come back a few at a time and near the top, so the walk is
  // short; a history catch-up arrives oldest first and goes on top.
  const auto time = row.timestamp.utc;
  std::size_t at = 0;
  while (at < alerts_.size() && time <= alerts_[at].row.timestamp.utc) ++at;
  if (at == alerts_.size() && alerts_.size() == alerts_.capacity()) return;
  HeldRow held(std::move(row));
  held.late = true;
  const bool evicted = alerts_.insert(at, std::move(held));
  view::on_inserted(view_, at);
  if (evicted) view::on_evicted(view_, alerts_, drawn_lines_);
  redraw();
}

void TerminalDisplay::update_news_context(std::string_view symbol, std::string_view headline,
                                          std::optional<std::string_view> latest_news_ts,
                                          std::span<const std::string> keywords,
                                          std::optional<float> news_sentiment) {
  std::shared_ptr<const MergedNews> news;  // made at the first match
  const auto merge = [&](HeldRow& held) {
    if (held.row.symbol != symbol) return;
    if (!news) {
      news = std::make_shared<const MergedNews>(headline, latest_news_ts, keywords);
    }
    held.news = news;
    AlertRow& row = held.row;
    row.has_breaking_news = true;
    // The merged news replaces the row's own, which is released.
    row.news_headline.reset();
    row.latest_news_ts.reset();
    row.breaking_news_keywords = {};
    row.own_texts();
    if (news_sentiment) row.news_sentiment = news_sentiment;
  };
  // display_lines_, not drawn_lines_: a taller terminal may draw them all.
  const std::size_t on_screen = std::min<std::uint64_t>(display_lines_, alerts_.size());
  for (std::size_t i = 0; i < on_screen; ++i) merge(alerts_[i]);
  // A paused or filtered view draws other rows, and the detail its own.
  if (!view_.live() || view_.min_tier != QualityTier::C || !view_.symbol.empty()) {
    std::uint64_t drawn = 0;
    for (std::size_t i = view::first_drawn(view_); i < alerts_.size() && drawn < display_lines_;
         ++i) {
      if (!view::passes(view_, alerts_[i].row)) continue;
      ++drawn;
      if (i >= on_screen) merge(alerts_[i]);
    }
  }
  if (view_.selected && *view_.selected >= on_screen) merge(alerts_[*view_.selected]);
  if (news) redraw();
}

void TerminalDisplay::follow_resizes(std::function<std::uint64_t()> resizes) {
  resizes_ = std::move(resizes);
  if (resizes_) resizes_seen_ = resizes_();
}

void TerminalDisplay::fit_to_rows(std::function<std::optional<std::uint64_t>()> rows) {
  rows_ = std::move(rows);
  fit_to_terminal();
}

void TerminalDisplay::fit_to_terminal() {
  drawn_lines_ = display_lines_;
  if (!rows_) return;
  const std::optional<std::uint64_t> rows = rows_();
  if (!rows) return;
  // The box and the line the cursor rests on below it must fit: a taller
  // frame would scroll its top, the newest rows, out of view at every redraw.
  FrameLayout full = layout();
  full.display_lines = display_lines_;
  const std::uint64_t per_row = display_mode_ == DisplayMode::Standard ? 2 : 1;
  const std::uint64_t frame_lines = display::frame_height(full) - display::body_height(full);
  const std::uint64_t usable = *rows > frame_lines ? *rows - 1 - frame_lines : 0;
  drawn_lines_ = std::min(display_lines_, usable / per_row);
  // Fewer rows drawn: the highlighted one must stay among them, or Enter
  // would open a row that is not shown.
  view::on_page_changed(view_, alerts_, drawn_lines_);
}

void TerminalDisplay::fit_overlay() {
  overlay_lines_ = 0;
  const std::uint64_t needed = builder_.overlay_lines_needed(alerts_, view_);
  if (needed == 0) return;
  FrameLayout rows_layout = layout();
  rows_layout.overlay_lines = 0;
  std::uint64_t lines = std::max(needed, display::body_height(rows_layout));
  if (rows_) {
    // As fit_to_terminal: the box and the line below it fit.
    const std::uint64_t frame_lines =
        display::frame_height(rows_layout) - display::body_height(rows_layout);
    if (const std::optional<std::uint64_t> rows = rows_()) {
      lines = std::min(lines, *rows > frame_lines ? *rows - 1 - frame_lines : 0);
    }
  }
  overlay_lines_ = lines;
}

void TerminalDisplay::render() {
  // Nothing is drawn until it is known where the box is.
  if (locator_.locating()) return;
  if (resizes_) {
    const std::uint64_t resizes = resizes_();
    if (resizes != resizes_seen_) {
      resizes_seen_ = resizes;
      render_screen();
      return;
    }
  }
  // The help or a detail opened or closed: the in-place redraw would move
  // back over the wrong number of lines.
  fit_overlay();
  if (shown_height_ != 0 && frame_height() != shown_height_) {
    render_screen();
    return;
  }
  shown_height_ = frame_height();
  // One buffer, one write: the terminal never shows half a frame from us.
  // The bottom border's line feed travels in the same write.
  start_frame();
  builder_.append_frame(frame_, alerts_, layout(), clock_(), view_);
  out_.write_frame(frame_.view(), FrameStart::InPlace);
  out_.flush();
  ask_where_the_box_ends();
}

void TerminalDisplay::render_screen() {
  // The box may have a new height now.
  fit_to_terminal();
  fit_overlay();
  shown_height_ = frame_height();
  start_frame();
  frame_.append("\x1b[H\x1b[2J");  // cursor to the top left, erase the screen
  // The terminal is in raw mode by now, where a line feed does not return
  // the cursor to the first column: every line of the legend ends in CR LF.
  // It goes with the frame, to the same terminal, so that a terminal that
  // reads slowly gets the two in order.
  const std::string text = legend(colour_ ? COLOUR : NO_COLOUR);
  for (const char c : text) {
    if (c == '\n') frame_.push_back('\r');
    frame_.push_back(c);
  }
  frame_.append(frame_height(), '\n');
  builder_.append_frame(frame_, alerts_, layout(), clock_(), view_);
  out_.write_frame(frame_.view(), FrameStart::Afresh);
  out_.flush();
  query_due_ = ask_cursor_;
  ask_where_the_box_ends();
}

void TerminalDisplay::redraw_below() {
  if (locator_.locating()) locator_.give_up();
  // The terminal may have changed size meanwhile without telling us: a
  // stopped or background job gets no SIGWINCH.
  fit_to_terminal();
  if (resizes_) resizes_seen_ = resizes_();
  fit_overlay();
  shown_height_ = frame_height();
  start_frame();
  frame_.append(frame_height(), '\n');
  builder_.append_frame(frame_, alerts_, layout(), clock_(), view_);
  out_.write_frame(frame_.view(), FrameStart::Afresh);
  out_.flush();
  query_due_ = ask_cursor_;
  ask_where_the_box_ends();
}

void TerminalDisplay::ask_cursor_positions() noexcept {
  ask_cursor_ = true;
  query_due_ = true;
}

void TerminalDisplay::ask_where_the_box_ends() {
  if (!query_due_ || locator_.silent()) return;
  query_due_ = false;
  // A plain write: kept in order after the frame, never replaced by a later
  // one, so the answer is about this frame.
  out_.write(BoxLocator::QUERY);
  out_.flush();
  locator_.asked_after_frame(terminal_rows());
}

void TerminalDisplay::locate_box() {
  if (!ask_cursor_ || locator_.silent() || shown_height_ == 0) {
    redraw_below();
    return;
  }
  out_.write(BoxLocator::QUERY);
  out_.flush();
  locator_.asked_to_locate();
}

void TerminalDisplay::give_up_locating() {
  if (!locator_.locating()) return;
  locator_.give_up();
  redraw_below();
}

std::uint64_t TerminalDisplay::unanswered_cursor_queries() const noexcept {
  return locator_.silent() ? 0 : locator_.unanswered();
}

void TerminalDisplay::start_frame() {
  redraw_pending_ = false;  // this frame shows every change so far
  frame_.clear();
  if (bell_pending_) frame_.push_back('\a');
  bell_pending_ = false;
  signal_plain_.clear();
  signal_head_.clear();
  signals_.append_due(signal_plain_, signal_head_, alerts_.size(), connection_,
                      ConnectionStatus::Clock::now());
  if (!signal_plain_.empty()) out_.write(signal_plain_);
  frame_.append(signal_head_);
}

void TerminalDisplay::end_batch() {
  batching_ = false;
  if (redraw_pending_) {
    redraw_pending_ = false;
    render();
  }
}

void TerminalDisplay::redraw() {
  if (batching_) {
    redraw_pending_ = true;
  } else {
    render();
  }
}

void TerminalDisplay::set_connection(ConnectionStatus status) {
  if (status == connection_) return;
  connection_ = std::move(status);
  redraw();
}

void TerminalDisplay::clear() {
  // The box on screen, which a change of view not yet drawn leaves as it is.
  const std::uint64_t height = shown_height_ != 0 ? shown_height_ : frame_height();
  std::string bytes = fmt::format("\x1b[{}A\r", height);
  bytes.reserve(2 * bytes.size() + height * 4);
  for (std::uint64_t i = 0; i < height; ++i) bytes.append("\x1b[K\n");
  bytes.append(fmt::format("\x1b[{}A\r", height));
  signals_.append_release(bytes);
  out_.write(bytes);
  out_.flush();
}

}  // namespace alert_monitor_tui::display
