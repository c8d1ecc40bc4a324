// ConnectionStatus: what the footer of the box says about the alert source,
// and the text it shows for it.
//
// Connected shows the display mode, exactly as the footer always has. Any
// other state replaces the mode, in the warning colour:
//   (connecting to 10.0.0.2:5672)
//   (disconnected: connection refused, retry in 5 s)
//   (disconnected: server reports its feed down)
//   (disconnected)
//   (catching up)
// The countdown is worked out from the retry time at each frame, so the
// refresh tick keeps it current.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace alert_monitor_tui::display {

struct ConnectionStatus {
  using Clock = std::chrono::steady_clock;
  // CatchingUp: connected, and still reading the history the source keeps
  // (alerts from before the start or from while it was away).
  enum class State { Connected, Connecting, Disconnected, CatchingUp };

  State state = State::Connected;
  // Connecting: the target (host:port). Disconnected: why, in a few words;
  // may be empty. Outside text: made safe when drawn (terminal_text.h).
  std::string detail;
  // Disconnected: when the next attempt starts, if the source retries.
  std::optional<Clock::time_point> retry_at;

  static ConnectionStatus connected() { return {}; }
  static ConnectionStatus connecting(std::string target) {
    return {State::Connecting, std::move(target), std::nullopt};
  }
  static ConnectionStatus catching_up() { return {State::CatchingUp, {}, std::nullopt}; }
  static ConnectionStatus disconnected(std::string reason = {},
                                       std::optional<Clock::time_point> retry_at = std::nullopt) {
    return {State::Disconnected, std::move(reason), retry_at};
  }

  bool operator==(const ConnectionStatus&) const = default;
};

// Fewest cells the state text is given however long the rest of the footer
// is: "disconnected: ..." and a short countdown still fit.
inline constexpr std::size_t MIN_STATE_CELLS = 40;

// Appends to `out` the footer's state text (what goes between its
// parentheses) for a source that is not connected, as `now` sees it, in at
// most max(`max_cells`, MIN_STATE_CELLS) cells: the detail is made safe and,
// when too long, cut and ended with "..."; never wrapped. The countdown
// rounds up ("retry in 3 s" until the last second has run out), then says
// "retrying".
void append_state_text(std::string& out, const ConnectionStatus& status,
                       ConnectionStatus::Clock::time_point now, std::size_t max_cells);

}  // namespace alert_monitor_tui::display
