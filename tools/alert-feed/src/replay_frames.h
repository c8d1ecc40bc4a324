// The frames `alert-feed serve --file` sends: a recording loaded whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace alert_feed {

struct ReplayFrame {
  std::chrono::nanoseconds due{0};  // from the start of a client's session
  std::string text;                 // one WebSocket text message
};

struct ReplayFrames {
  std::vector<ReplayFrame> frames;
  std::uint64_t skipped_lines = 0;  // lines that are no recording lines
};

// Reads the recording at `path` (see recording.h), due at its recorded pace
// or `rate` per second. A WebSocket message is sent as it was received. A
// broker message is an evaluated alert: it is sent as the "Alert" message of
// the row the monitor builds from it, as a server would send it; a broker
// body that does not decode is sent as it is (a monitor drops it, as the
// broker consumer did). Nothing, with `error` set, when the file cannot be
// read.
std::optional<ReplayFrames> load_replay_frames(const std::string& path, std::optional<double> rate,
                                               std::string& error);

}  // namespace alert_feed
