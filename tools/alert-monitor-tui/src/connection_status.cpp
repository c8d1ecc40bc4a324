#include "alert_monitor_tui/connection_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "alert_monitor_tui/terminal_text.h"

namespace alert_monitor_tui::display {

namespace {

constexpr std::string_view ELLIPSIS = "...";

// `text` made safe, cut to at most `cells` cells (ending with "..." when cut).
void append_fitted(std::string& out, std::string_view text, std::size_t cells) {
  std::string scratch;
  const std::string_view safe = terminal_text::safe_view(text, scratch);
  if (terminal_text::cell_width(safe) <= cells) {
    out.append(safe);
    return;
  }
  if (cells < ELLIPSIS.size()) return;
  out.append(terminal_text::cell_prefix(safe, cells - ELLIPSIS.size()).text);
  out.append(ELLIPSIS);
}

}  // namespace

void append_state_text(std::string& out, const ConnectionStatus& status,
                       ConnectionStatus::Clock::time_point now, std::size_t max_cells) {
  using State = ConnectionStatus::State;
  max_cells = std::max(max_cells, MIN_STATE_CELLS);
  if (status.state == State::CatchingUp) {
    out.append("catching up");
    return;
  }
  if (status.state == State::Connecting) {
    constexpr std::string_view LEAD = "connecting to ";
    if (status.detail.empty()) {
      out.append("connecting");
      return;
    }
    out.append(LEAD);
    append_fitted(out, status.detail, max_cells - LEAD.size());
    return;
  }

  // Disconnected (Connected has no state text of its own).
  std::string retry;
  if (status.retry_at) {
    const auto left = *status.retry_at - now;
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    retry = seconds > 0 ? fmt::format(", retry in {} s", seconds) : std::string(", retrying");
  }
  constexpr std::string_view LEAD = "disconnected";
  out.append(LEAD);
  if (!status.detail.empty()) {
    constexpr std::string_view SEPARATOR = ": ";
    // The countdown is at most ", retry in " and 20 digits and " s": the
    // minimum leaves the reason a few cells in any case.
    const std::size_t fixed = LEAD.size() + SEPARATOR.size() + retry.size();
    if (fixed + ELLIPSIS.size() < max_cells) {
      out.append(SEPARATOR);
      append_fitted(out, status.detail, max_cells - fixed);
    }
  }
  out.append(retry);
}

}  // namespace alert_monitor_tui::display
