// The whole road of a message: bytes from either source decoded (a server
// message of the WebSocket server, an evaluated alert from the broker), the
// row built, and the frame drawn from it. Checks each frame (frame_checks.h)
// in both display modes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "alert_monitor_core/row_builder.h"
#include "alert_monitor_core/server_message.h"
#include "alert_monitor_tui/display_frame.h"
#include "frame_checks.h"
#include "zorvane_types_alerts/evaluated_alert.h"

namespace {

using alert_monitor_core::formatter::AlertRow;
namespace display = alert_monitor_tui::display;

void draw(const AlertRow& row) {
  display::HeldRows rows(2);
  rows.push_front(row);
  rows.push_front(row);
  display::FrameBuilder builder;
  display::FrameBuffer frame;
  for (const auto mode : {alert_monitor_core::config::DisplayMode::Compact,
                          alert_monitor_core::config::DisplayMode::Standard}) {
    const display::FrameLayout layout{3, mode};
    frame.clear();
    builder.append_frame(frame, rows, layout, row.timestamp);
    fuzz::check_frame(frame.view(), display::frame_height(layout));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto message = alert_monitor_core::ws_consumer::decode_server_message(text);
  fuzz::check(message.has_value() || !message.error().message.empty());
  if (message) {
    if (const auto* row = std::get_if<AlertRow>(&*message)) draw(*row);
  }

  const auto alert = zorvane_types_alerts::EvaluatedAlert::from_json_bytes(
      std::span<const char>(text.data(), text.size()));
  fuzz::check(alert.has_value() || !alert.error().message.empty());
  if (alert) draw(alert_monitor_core::formatter::from_evaluated(*alert));
  return 0;
}
