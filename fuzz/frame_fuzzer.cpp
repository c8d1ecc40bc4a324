// Builds frames of the alert box from rows whose every drawn field comes from
// the fuzz input (any bytes, any number, huge and tiny layouts) and checks
// each frame (frame_checks.h): exactly the promised number of lines, and no
// text of a row that could act on the terminal. Every view is drawn too:
// paused at any offset, any row highlighted, filters, the help or the detail
// of any row in place of the rows, with and without colour.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "alert_monitor_tui/display_frame.h"
#include "alert_monitor_tui/view_state.h"
#include "frame_checks.h"

namespace {

using alert_monitor_core::formatter::AlertRow;
namespace display = alert_monitor_tui::display;

zorvane_types_core::UtcDateTime time_from(std::int64_t raw) {
  // Within about ±290 years of 1970, which every field's reader can produce.
  return zorvane_types_core::UtcDateTime{std::chrono::seconds{raw % 9'000'000'000}};
}

std::optional<std::string_view> optional_text(fuzz::Input& in) {
  if (in.byte() % 4 == 0) return std::nullopt;
  return in.text();
}

AlertRow fuzzed_row(fuzz::Input& in) {
  AlertRow row;
  zorvane_types_core::TextList keywords;
  zorvane_types_core::TextList reasoning;
  zorvane_types_core::TextList signals;
  row.timestamp = zorvane_types_core::to_local(time_from(in.value<std::int64_t>()));
  if (in.byte() % 2) {
    row.bar_timestamp = zorvane_types_core::to_local(time_from(in.value<std::int64_t>()));
  }
  row.symbol = in.text();
  row.alert_type = static_cast<zorvane_types_alerts::AlertType>(in.byte() % 6);
  row.alert_type_code = in.value<char32_t>();
  row.price = in.value<double>();
  row.move_percent = in.value<double>();
  row.volume = in.value<std::int64_t>();
  row.volume_display = in.text();
  row.volume_ratio = in.value<double>();
  row.tier = static_cast<zorvane_types_core::QualityTier>(in.byte() % 3);
  row.tier_display = in.text();
  row.country = optional_text(in);
  row.float_display = optional_text(in);
  if (in.byte() % 2) row.reverse_split_date = time_from(in.value<std::int64_t>());
  row.company_name = optional_text(in);
  row.sector = optional_text(in);
  row.industry = optional_text(in);
  row.data_source = optional_text(in);
  row.has_breaking_news = in.byte() % 2;
  if (in.byte() % 2) row.news_sentiment = in.value<float>();
  row.news_headline = optional_text(in);
  for (std::uint8_t n = in.byte() % 5; n > 0; --n) {
    keywords.push_back(in.text());
  }
  // Drawn only by the detail.
  row.alert_type_display = in.text();
  row.details = in.text();
  row.latest_news_ts = optional_text(in);
  row.market_cap_display = optional_text(in);
  row.subscription_type = optional_text(in);
  for (std::uint8_t n = in.byte() % 9; n > 0; --n) reasoning.push_back(in.text());
  if (in.byte() % 2) signals.push_back(in.text());
  if (in.byte() % 2) row.short_percent = in.value<double>();
  if (in.byte() % 2) row.move_from_close = in.value<double>();
  row.breaking_news_keywords = keywords;
  row.reasoning = reasoning;
  row.reversal_signals = signals;
  row.own_texts();
  return row;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  display::FrameLayout layout;
  const std::uint8_t shape = in.byte();
  layout.display_lines = shape % 16;
  layout.mode = shape & 0x80 ? alert_monitor_core::config::DisplayMode::Standard
                             : alert_monitor_core::config::DisplayMode::Compact;
  const auto now = zorvane_types_core::to_local(time_from(in.value<std::int64_t>()));
  // The source's state: its reason or target is outside text too.
  display::ConnectionStatus connection;
  const std::uint8_t state = in.byte() % 3;
  if (state == 1) connection = display::ConnectionStatus::connecting(std::string(in.text()));
  if (state == 2) {
    std::string reason(in.text());
    const auto retry_ms = in.value<std::int32_t>();
    connection = display::ConnectionStatus::disconnected(
        std::move(reason),
        display::ConnectionStatus::Clock::time_point(std::chrono::milliseconds(retry_ms)));
  }
  layout.connection = &connection;

  display::HeldRows rows(5);
  for (std::uint8_t n = in.byte() % 5; n > 0 && !in.empty(); --n) rows.push_front(fuzzed_row(in));

  alert_monitor_tui::view::ViewState view;
  const std::uint8_t flags = in.byte();
  view.paused = flags & 1;
  view.offset = in.byte() % 6;
  if (flags & 2) view.selected = in.byte() % 6;  // also beyond the rows
  view.min_tier = static_cast<zorvane_types_core::QualityTier>(in.byte() % 3);
  if (flags & 4) view.symbol = in.text();
  view.help = flags & 8;
  view.detail = flags & 16;
  if (flags & 32) view.typing = in.text();
  if (flags & 64) layout.overlay_lines = in.byte() % 40;

  display::FrameBuilder builder;
  builder.use_colour(!(flags & 128));
  display::FrameBuffer frame;
  builder.append_frame(frame, rows, layout, now, view);
  fuzz::check_frame(frame.view(), display::frame_height(layout));
  return 0;
}
