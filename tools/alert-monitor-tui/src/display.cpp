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
std::string legend() {
  return fmt::format(
      "{bold}Alert Monitor{reset}\n"
      "{dim}Monitoring: zorvane.alerts.evaluated{reset}\n"
      "\n"
      "{dim}Alert Types:{reset}\n"
      "  {green}H{reset} HOD Break  {red}L{reset} LOD Break  {blue}V{reset} Vol Accel  "
      "{magenta}T{reset} Top Rev  {cyan}B{reset} Bot Rev\n"
      "\n"
      "{dim}Quality Tiers:{reset}\n"
      "  {green}A{reset} High  {yellow}B{reset} Medium  {dim}C{reset} Low\n"
      "\n"
      "{dim}Columns:{reset}\n"
      "  RS = Reverse Split Date (if recent)\n"
      "  NEWS = Breaking News Keywords\n"
      "\n",
      fmt::arg("bold", BOLD), fmt::arg("dim", DIM), fmt::arg("reset", RESET),
      fmt::arg("green", GREEN), fmt::arg("red", RED), fmt::arg("blue", BLUE),
      fmt::arg("magenta", MAGENTA), fmt::arg("cyan", CYAN), fmt::arg("yellow", YELLOW));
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
      max_alerts_(config.display.max_alerts),
      display_lines_(config.display.display_lines),
      drawn_lines_(config.display.display_lines),
      audio_alerts_(config.display.audio_alerts),
      display_mode_(config.display.display_mode),
      min_tier_(config.min_quality_tier()) {}

void TerminalDisplay::print_header() {
  fit_to_terminal();
  err_.write(legend());
  err_.flush();
  const std::string reserved(frame_height(), '\n');
  out_.write(reserved);
  out_.flush();
}

void TerminalDisplay::add_alert(AlertRow row) {
  if (!zorvane_types_core::meets_minimum(row.tier, min_tier_)) return;
  // The bell travels at the head of the frame that shows its row: one write
  // for both, and one bell for all the tier-A rows of a batch.
  if (row.tier == QualityTier::A && audio_alerts_) bell_pending_ = true;
  alerts_.push_front(std::move(row));
  while (alerts_.size() > max_alerts_) alerts_.pop_back();
  redraw();
}

void TerminalDisplay::update_news_context(std::string_view symbol, std::string_view headline,
                                          std::optional<std::string_view> latest_news_ts,
                                          std::span<const std::string> keywords,
                                          std::optional<float> news_sentiment) {
  std::shared_ptr<const MergedNews> news;  // made at the first match
  // display_lines_, not drawn_lines_: a taller terminal may draw them all.
  const std::size_t on_screen = std::min<std::uint64_t>(display_lines_, alerts_.size());
  for (std::size_t i = 0; i < on_screen; ++i) {
    HeldRow& held = alerts_[i];
    if (held.row.symbol != symbol) continue;
    if (!news) {
      news = std::make_shared<const MergedNews>(
          MergedNews{std::string(headline),
                     latest_news_ts ? std::optional<std::string>(*latest_news_ts) : std::nullopt,
                     std::vector<std::string>(keywords.begin(), keywords.end())});
    }
    held.news = news;
    AlertRow& row = held.row;
    row.has_breaking_news = true;
    // The merged news replaces the row's own, which is released.
    row.news_headline.reset();
    row.latest_news_ts.reset();
    std::vector<std::string>().swap(row.breaking_news_keywords);
    if (news_sentiment) row.news_sentiment = news_sentiment;
  }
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
}

void TerminalDisplay::render() {
  if (resizes_) {
    const std::uint64_t resizes = resizes_();
    if (resizes != resizes_seen_) {
      resizes_seen_ = resizes;
      render_screen();
      return;
    }
  }
  // One buffer, one write: the terminal never shows half a frame from us.
  // The bottom border's line feed travels in the same write.
  start_frame();
  builder_.append_frame(frame_, alerts_, layout(), clock_());
  out_.write_frame(frame_.view(), FrameStart::InPlace);
  out_.flush();
}

void TerminalDisplay::render_screen() {
  // The box may have a new height now.
  fit_to_terminal();
  start_frame();
  frame_.append("\x1b[H\x1b[2J");  // cursor to the top left, erase the screen
  // The terminal is in raw mode by now, where a line feed does not return
  // the cursor to the first column: every line of the legend ends in CR LF.
  // It goes with the frame, to the same terminal, so that a terminal that
  // reads slowly gets the two in order.
  const std::string text = legend();
  for (const char c : text) {
    if (c == '\n') frame_.push_back('\r');
    frame_.push_back(c);
  }
  frame_.append(frame_height(), '\n');
  builder_.append_frame(frame_, alerts_, layout(), clock_());
  out_.write_frame(frame_.view(), FrameStart::Afresh);
  out_.flush();
}

void TerminalDisplay::redraw_below() {
  start_frame();
  frame_.append(frame_height(), '\n');
  builder_.append_frame(frame_, alerts_, layout(), clock_());
  out_.write_frame(frame_.view(), FrameStart::Afresh);
  out_.flush();
}

void TerminalDisplay::start_frame() {
  redraw_pending_ = false;  // this frame shows every change so far
  frame_.clear();
  if (bell_pending_) frame_.push_back('\a');
  bell_pending_ = false;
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
  const std::uint64_t height = frame_height();
  std::string bytes = fmt::format("\x1b[{}A\r", height);
  bytes.reserve(2 * bytes.size() + height * 4);
  for (std::uint64_t i = 0; i < height; ++i) bytes.append("\x1b[K\n");
  bytes.append(fmt::format("\x1b[{}A\r", height));
  out_.write(bytes);
  out_.flush();
}

}  // namespace alert_monitor_tui::display
