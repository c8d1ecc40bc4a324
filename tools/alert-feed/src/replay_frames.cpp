#include "replay_frames.h"

#include "alert_monitor_core/row_builder.h"
#include "recording.h"
#include "server_messages.h"
#include "zorvane_types_alerts/evaluated_alert.h"

namespace alert_feed {

namespace {

std::string frame_text(RecordedMessage& message) {
  if (message.origin == alert_monitor_core::MessageOrigin::WebSocket) {
    return std::move(message.body);
  }
  auto alert = zorvane_types_alerts::EvaluatedAlert::from_json_bytes(message.body);
  if (!alert) return std::move(message.body);
  return alert_message(alert_monitor_core::formatter::from_evaluated(*alert));
}

}  // namespace

std::optional<ReplayFrames> load_replay_frames(const std::string& path, std::optional<double> rate,
                                               std::string& error) {
  RecordingReader reader;
  if (!reader.open(path)) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  ReplayClock clock(rate);
  ReplayFrames loaded;
  while (auto message = reader.next()) {
    const auto due = clock.due(*message);
    loaded.frames.push_back(ReplayFrame{due, frame_text(*message)});
  }
  if (reader.failed()) {
    error = "reading " + path + " failed";
    return std::nullopt;
  }
  loaded.skipped_lines = reader.skipped();
  return loaded;
}

}  // namespace alert_feed
