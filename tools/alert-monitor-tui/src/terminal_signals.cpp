/*
 * Builds the bells, notifications and window titles sent to the terminal, and decides when they
 * are due. Tier-A alerts gather in TerminalSignals until append_due turns them into sequences, at
 * most one notification per interval. CarriedSignals takes the complete signals from the start of
 * a replaced frame and puts them ahead of another one. That works only while signal_end recognises
 * the forms that the append functions write, so the two must change together.
 */
#include "alert_monitor_tui/terminal_signals.h"

#include <fmt/format.h>

#include <algorithm>

#include "alert_monitor_tui/terminal_text.h"
#include "zorvane_types_core/datetime.h"
#include "zorvane_types_core/utf8.h"

namespace alert_monitor_tui::display {

namespace {

constexpr char ESC = '\x1b';
constexpr char BEL = '\a';
constexpr std::string_view NOTIFY_TITLE = "alert-monitor";

// The end of the signal that starts at `at` in `bytes`, or npos when no
// complete signal starts there.
std::size_t signal_end(std::string_view bytes, std::size_t at) noexcept {
  const std::size_t n = bytes.size();
  if (at >= n) return std::string_view::npos;
  if (bytes[at] == BEL) return at + 1;
  if (bytes[at] != ESC || at + 1 >= n) return std::string_view::npos;
  if (bytes[at + 1] == ']') {
    // OSC: ended by BEL or by ST (ESC \); any other ESC means it is not one.
    for (std::size_t i = at + 2; i < n; ++i) {
      // For ESC ] 9 ; h i BEL at offset 0 the BEL has index 6, so the end is 7.
      if (bytes[i] == BEL) return i + 1;
      if (bytes[i] == ESC) {
        return i + 1 < n && bytes[i + 1] == '\\' ? i + 2 : std::string_view::npos;
      }
    }
    return std::string_view::npos;
  }
  if (bytes[at + 1] == 'P') {
    // A passthrough wrapper: inside it a doubled ESC stands for one ESC;
    // ESC \ ends it.
    for (std::size_t i = at + 2; i < n; ++i) {
      if (bytes[i] != ESC) continue;
      if (i + 1 >= n) return std::string_view::npos;
      if (bytes[i + 1] == ESC) {
        ++i;
      } else if (bytes[i + 1] == '\\') {
        return i + 2;
      } else {
        return std::string_view::npos;
      }
    }
  }
  // Other sequences, such as those starting with ESC [, are not signals, so a scan stops at them.
  return std::string_view::npos;
}

// Appends `text` made safe as the box makes it, with ';' turned into ','
// when `fields` (OSC 777 separates its fields with ';'), cut between
// characters to MAX_SIGNAL_TEXT_BYTES.
void append_safe_text(std::string& out, std::string_view text, bool fields) {
  std::string safe = terminal_text::sanitized(text);
  if (fields) std::replace(safe.begin(), safe.end(), ';', ',');
  // The cut comes last, so the limit holds for the text as it is sent, whatever sanitizing did to
  // its length.
  out.append(zorvane_types_core::utf8::cut(safe, MAX_SIGNAL_TEXT_BYTES));
}

std::string_view kind_name(zorvane_types_alerts::AlertType type) noexcept {
  using zorvane_types_alerts::AlertType;
  switch (type) {
    case AlertType::HodBreak:
      return "HOD break";
    case AlertType::LodBreak:
      return "LOD break";
    case AlertType::VolumeAcceleration:
      return "volume acceleration";
    case AlertType::TopReversal:
      return "top reversal";
    case AlertType::BottomReversal:
      return "bottom reversal";
    case AlertType::Squeeze:
      return "squeeze";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a name here.
  return "alert";
}

}  // namespace

// Without tmux the sequence goes out unchanged. With it, ESC ] 2 ; x BEL becomes ESC P tmux; ESC
// ESC ] 2 ; x BEL ESC \, which tmux unwraps and passes to the outer terminal.
void append_for_terminal(std::string& out, std::string_view sequence, bool tmux) {
  if (!tmux) {
    out.append(sequence);
    return;
  }
  out.append("\x1bPtmux;");
  for (const char c : sequence) {
    // An inner ESC left single could end the wrapper early.
    if (c == ESC) out.push_back(ESC);
    out.push_back(c);
  }
  out.append("\x1b\\");
}

void append_notification(std::string& out, NotifyProtocol protocol, std::string_view text,
                         bool tmux) {
  std::string sequence;
  switch (protocol) {
    case NotifyProtocol::Off:
      return;
    case NotifyProtocol::Osc9:
      sequence = "\x1b]9;";
      append_safe_text(sequence, text, false);
      break;
    case NotifyProtocol::Osc777:
      sequence = fmt::format("\x1b]777;notify;{};", NOTIFY_TITLE);
      // A ';' in the text would start another field, so "X; up" is sent as "X, up".
      append_safe_text(sequence, text, true);
      break;
  }
  sequence.push_back(BEL);
  append_for_terminal(out, sequence, tmux);
}

void append_title(std::string& out, std::string_view text, bool tmux) {
  std::string sequence = "\x1b]2;";
  append_safe_text(sequence, text, false);
  sequence.push_back(BEL);
  append_for_terminal(out, sequence, tmux);
}

// Saves the present title on the terminal's own stack. Each push needs one pop, or the user's
// title does not come back.
void append_title_push(std::string& out, bool tmux) {
  append_for_terminal(out, "\x1b[22;0t", tmux);
}

void append_title_pop(std::string& out, bool tmux) {
  append_for_terminal(out, "\x1b[23;0t", tmux);
}

std::string notification_text(const alert_monitor_core::formatter::AlertRow& row) {
  return fmt::format("{} {} ${:.2f} (tier {})", row.symbol, kind_name(row.alert_type), row.price,
                     zorvane_types_core::wire_name(row.tier));
}

// Counts the bytes taken by complete signals at the front, 0 if there are none. A BEL, then ESC ]
// 2 ; x BEL, then "abc" gives 1 + 6 = 7.
std::size_t signal_head_length(std::string_view frame) noexcept {
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = signal_end(frame, at);
    if (end == std::string_view::npos) return at;
    at = end;
  }
}

void CarriedSignals::keep_head_of(std::string_view replaced) noexcept {
  try {
    keep_sequences_of(replaced);
  } catch (...) {
    // Out of memory: the sequences are best effort, the bell is kept.
    bell_ = bell_ || (!replaced.empty() && replaced.front() == BEL);
  }
}

// Bells collapse into one flag, since several in a row say no more than one; other signals are
// kept in their order.
void CarriedSignals::keep_sequences_of(std::string_view replaced) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = signal_end(replaced, at);
    if (end == std::string_view::npos) break;
    if (replaced[at] == BEL) {
      bell_ = true;
    } else {
      sequences_.append(replaced.substr(at, end - at));
    }
    at = end;
  }
  // The oldest go first: the newest title and notification matter most.
  std::size_t drop = 0;
  // Whole signals are dropped, because half of one would confuse the terminal. If the total is 15
  // bytes over the limit and the first two signals have 10 bytes each, drop moves to 10, then 20,
  // and both go.
  while (sequences_.size() - drop > MAX_CARRIED_BYTES) {
    const std::size_t end = signal_end(sequences_, drop);
    if (end == std::string_view::npos) {
      drop = sequences_.size();
      break;
    }
    drop = end;
  }
  sequences_.erase(0, drop);
}

std::string CarriedSignals::ahead_of(std::string_view frame) const {
  std::string bytes;
  bytes.reserve(1 + sequences_.size() + frame.size());
  // A frame that starts with its own bell gets no second one.
  if (bell_ && (frame.empty() || frame.front() != BEL)) bytes.push_back(BEL);
  bytes.append(sequences_);
  bytes.append(frame);
  return bytes;
}

void TerminalSignals::on_tier_a_alert(const alert_monitor_core::formatter::AlertRow& row) {
  if (settings_.title) {
    // Eight characters, HH:MM:SS, with no room for a terminator, hence the explicit length below:
    // 14:05:09 is shown as 14:05.
    char clock[8];
    zorvane_types_core::format_hms(row.timestamp, clock);
    last_a_ = fmt::format("{} {}", row.symbol, std::string_view(clock, 5));
  }
  // Comes after the title's part, so the title still names the last alert when notifications are
  // off.
  if (settings_.notify == NotifyProtocol::Off) return;
  ++pending_;
  // The full text serves only a notification about a single alert; from the second on, the count
  // and the symbols are used.
  if (pending_ == 1) pending_text_ = notification_text(row);
  // The symbols of a sum, each once; beyond a text's length they would be
  // cut anyway.
  if (pending_symbols_.size() > MAX_SIGNAL_TEXT_BYTES) return;
  std::string_view listed = pending_symbols_;
  while (!listed.empty()) {
    const std::size_t comma = listed.find(", ");
    // Whole entries are compared: a plain search would find "AB" inside a listed "ABC" and leave
    // it out. At the last entry comma is npos, and substr takes the rest.
    if (listed.substr(0, comma) == row.symbol) return;
    listed = comma == std::string_view::npos ? std::string_view() : listed.substr(comma + 2);
  }
  if (!pending_symbols_.empty()) pending_symbols_.append(", ");
  pending_symbols_.append(row.symbol);
}

void TerminalSignals::append_due(std::string& plain, std::string& head, std::size_t alerts,
                                 const ConnectionStatus& connection, Clock::time_point now) {
  append_notification_due(head, now);
  append_title_due(plain, head, alerts, connection, now);
}

void TerminalSignals::append_notification_due(std::string& head, Clock::time_point now) {
  if (pending_ == 0 || settings_.notify == NotifyProtocol::Off) return;
  // Too early: the alerts stay pending and join the next notification. Alerts for X, Y and X in
  // that time give "3 tier-A alerts: X, Y".
  if (last_notified_ && now - *last_notified_ < SIGNAL_INTERVAL) return;
  if (pending_ == 1) {
    append_notification(head, settings_.notify, pending_text_, settings_.tmux);
  } else {
    append_notification(head, settings_.notify,
                        fmt::format("{} tier-A alerts: {}", pending_, pending_symbols_),
                        settings_.tmux);
  }
  last_notified_ = now;
  pending_ = 0;
  pending_text_.clear();
  pending_symbols_.clear();
}

void TerminalSignals::append_title_due(std::string& plain, std::string& head, std::size_t alerts,
                                       const ConnectionStatus& connection, Clock::time_point now) {
  if (!settings_.title) return;
  // Looked at once a second at most: a title that has not changed then
  // costs a frame nothing.
  if (title_pushed_ && title_checked_ && now - *title_checked_ < SIGNAL_INTERVAL) return;
  // Set before the comparison, so an unchanged title also waits a full interval for its next look.
  title_checked_ = now;
  std::string text;
  append_safe_text(text, title_text(alerts, connection), false);
  // Compares the text as sent, so a change that lies beyond the cut sends nothing.
  if (title_pushed_ && text == shown_title_) return;
  if (!title_pushed_) {
    // Kept out of head: without tmux the push starts with ESC [, where signal_end stops, and
    // signals behind it would not be found.
    append_title_push(plain, settings_.tmux);
    title_pushed_ = true;
  }
  append_title(head, text, settings_.tmux);
  shown_title_ = std::move(text);
}

void TerminalSignals::append_release(std::string& out) {
  // Pops only a title that was pushed here, so a second call adds nothing. The resets below let a
  // later append_due push and send the title again at once.
  if (!title_pushed_) return;
  append_title_pop(out, settings_.tmux);
  title_pushed_ = false;
  shown_title_.clear();
  title_checked_.reset();
}

// The connection detail goes in raw; append_title_due sanitizes and cuts the result.
std::string TerminalSignals::title_text(std::size_t alerts,
                                        const ConnectionStatus& connection) const {
  using State = ConnectionStatus::State;
  switch (connection.state) {
    case State::Connecting:
      return connection.detail.empty()
                 ? std::string("alert-monitor: connecting")
                 : fmt::format("alert-monitor: connecting to {}", connection.detail);
    case State::Disconnected:
      return connection.detail.empty()
                 ? std::string("alert-monitor: disconnected")
                 : fmt::format("alert-monitor: disconnected: {}", connection.detail);
    case State::Connected:
    case State::CatchingUp:
      break;
  }
  if (last_a_.empty()) return fmt::format("alert-monitor: {} alerts", alerts);
  return fmt::format("alert-monitor: {} alerts, last A: {}", alerts, last_a_);
}

}  // namespace alert_monitor_tui::display
