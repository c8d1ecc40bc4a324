// Feeds arbitrary bytes to the WebSocket server-message decoder and to the
// AlertRow reader on its own, and formats the times a row carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "alert_monitor_core/alert_row_json.h"
#include "alert_monitor_core/server_message.h"

namespace {

void format_times(const alert_monitor_core::formatter::AlertRow& row) {
  char hms[8];
  zorvane_types_core::format_hms(row.timestamp, hms);
  if (row.bar_timestamp) zorvane_types_core::format_hms(*row.bar_timestamp, hms);
  char month_day[5];
  if (row.reverse_split_date)
    zorvane_types_core::format_month_day_utc(*row.reverse_split_date, month_day);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto message = alert_monitor_core::ws_consumer::decode_server_message(text);
  if (!message && message.error().message.empty()) std::abort();
  if (message) {
    if (const auto* row = std::get_if<alert_monitor_core::formatter::AlertRow>(&*message)) {
      format_times(*row);
    }
  }

  const auto row = alert_monitor_core::formatter::alert_row_from_json(text);
  if (!row && row.error().message.empty()) std::abort();
  if (row) format_times(*row);
  return 0;
}
