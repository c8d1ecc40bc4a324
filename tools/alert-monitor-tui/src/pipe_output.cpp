/*
 * Turns each event from the alert channel into at most one line of output. The loop takes an
 * event, the visitor sorts it by type, and an alert that passes the tier filter becomes a JSON
 * line for the writer; connection changes and errors go to the log only. One coroutine handles the
 * events one after another, so the lines keep the order in which the events were received.
 */
#include "alert_monitor_tui/pipe_output.h"

#include <spdlog/spdlog.h>

#include <type_traits>
#include <variant>

#include "alert_monitor_core/row_builder.h"
#include "alert_monitor_core/text_escape.h"
#include "alert_monitor_tui/alert_json_line.h"

namespace alert_monitor_tui::pipe_output {

namespace events = alert_monitor_core::events;
using alert_monitor_core::text_escape::for_log;

namespace {

std::optional<std::string> filtered_line(const alert_monitor_core::formatter::AlertRow& row,
                                         RowSource source, bool late,
                                         zorvane_types_core::QualityTier min_tier) {
  // Checked before the JSON is built, so a row below the minimum tier costs no formatting. Here
  // nullopt means "write nothing", not a failure.
  if (!zorvane_types_core::meets_minimum(row.tier, min_tier)) return std::nullopt;
  return alert_json_line(row, source, late);
}

}  // namespace

std::optional<std::string> line_for_event(events::AlertEvent&& event,
                                          zorvane_types_core::QualityTier min_tier) {
  return std::visit(
      [&](auto&& payload) -> std::optional<std::string> {
        using Payload = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Payload, events::Evaluated>) {
          return filtered_line(payload.row, RowSource::Amqp, payload.late, min_tier);
        } else if constexpr (std::is_same_v<Payload, events::Row>) {
          // These rows are written as not late; only an Evaluated payload supplies that flag.
          return filtered_line(payload.row, RowSource::Websocket, false, min_tier);
        } else if constexpr (std::is_same_v<Payload, events::Connected>) {
          spdlog::info("Alert source connected");
        } else if constexpr (std::is_same_v<Payload, events::Connecting>) {
          spdlog::info("Alert source connecting to {}", for_log(payload.target));
        } else if constexpr (std::is_same_v<Payload, events::Disconnected>) {
          // The colon appears only with a reason: "timeout" logs "Alert source disconnected:
          // timeout", an empty reason ends after "disconnected".
          spdlog::info("Alert source disconnected{}{}", payload.reason.empty() ? "" : ": ",
                       for_log(payload.reason));
        } else if constexpr (std::is_same_v<Payload, events::CatchingUp>) {
          spdlog::info(payload.catching_up ? "Alert source reading its history"
                                           : "Alert source caught up with its history");
        } else if constexpr (std::is_same_v<Payload, events::Error>) {
          spdlog::warn("Alert source error: {}", for_log(payload.text));
        }
        // The status and error branches end here, as would a payload type that no branch names.
        return std::nullopt;
      },
      std::move(event));
}

boost::asio::awaitable<void> run_pipe_loop(events::AlertReceiver& alerts, LineWriter& writer,
                                           zorvane_types_core::QualityTier min_tier) {
  for (;;) {
    auto event = co_await alerts.receive();
    // An empty result from receive() is the loop's only return.
    if (!event) co_return;
    if (auto line = line_for_event(std::move(*event), min_tier)) writer.write_line(*line);
  }
}

}  // namespace alert_monitor_tui::pipe_output
