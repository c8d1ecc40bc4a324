// Terminal signals: what the box's frames carry ahead of the box for the
// terminal itself, beside the bell: a desktop notification for tier-A alerts
// and the terminal's title.
//
// Notifications (OSC 9 or OSC 777):
//   ESC ] 9 ; TEXT BEL
//   ESC ] 777 ; notify ; alert-monitor ; BODY BEL
// TEXT and BODY name one alert ("AAPL HOD break $187.20 (tier A)"), or sum
// the tier-A alerts that came while the last notification was less than a
// second old ("3 tier-A alerts: AAPL, TSLA, NVDA"): at most one per second,
// since a desktop fills with notifications faster than anyone reads them.
//
// Title (OSC 2, at most one change per second):
//   alert-monitor: 12 alerts, last A: AAPL 14:31
//   alert-monitor: disconnected: connection refused
// The terminal's own title is pushed on its title stack (CSI 22 ; 0 t) before
// the first one is set and popped (CSI 23 ; 0 t) when the box goes, at exit
// and at a suspend, so the shell's title comes back; a terminal without the
// stack ignores both (and keeps the last title set).
//
// Inside tmux every sequence is wrapped for passthrough to the outer
// terminal (ESC P tmux; ... ESC \, every ESC inside doubled); tmux passes it
// on only with `set -g allow-passthrough on`.
//
// Outside text (symbols, the connection's detail) is made safe as the box
// makes it (terminal_text.h), so it can neither end the sequence nor hide a
// control in it; in OSC 777, whose fields are separated by ';', a ';' in the
// text becomes ','. Every text is cut to 200 bytes between characters.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "alert_monitor_core/alert_row.h"
#include "alert_monitor_core/config.h"
#include "alert_monitor_tui/connection_status.h"

namespace alert_monitor_tui::display {

using alert_monitor_core::config::NotifyProtocol;

// Longest text of a notification or a title, in bytes.
inline constexpr std::size_t MAX_SIGNAL_TEXT_BYTES = 200;

// Shortest time between two notifications, and between two titles.
inline constexpr std::chrono::seconds SIGNAL_INTERVAL{1};

// Appends `sequence` as the terminal should receive it: as it is, or
// wrapped for tmux passthrough when `tmux`.
void append_for_terminal(std::string& out, std::string_view sequence, bool tmux);

// Appends the notification escape of `protocol` (nothing for Off) for
// `text`, which is made safe and cut to MAX_SIGNAL_TEXT_BYTES.
void append_notification(std::string& out, NotifyProtocol protocol, std::string_view text,
                         bool tmux);

// Appends the escape that sets the title to `text` (made safe and cut).
void append_title(std::string& out, std::string_view text, bool tmux);

// Appends the push (CSI 22 ; 0 t) or the pop (CSI 23 ; 0 t) of the title.
void append_title_push(std::string& out, bool tmux);
void append_title_pop(std::string& out, bool tmux);

// One alert's notification text: "AAPL HOD break $187.20 (tier A)". The
// symbol is taken as it is; append_notification makes it safe.
std::string notification_text(const alert_monitor_core::formatter::AlertRow& row);

// The length of the signals at the head of `frame`: bells, OSC sequences
// ended by BEL or ESC \, and tmux passthrough wrappers, in any order, up to
// the first byte of anything else. A writer that replaces a frame not yet
// started keeps these (see CarriedSignals).
std::size_t signal_head_length(std::string_view frame) noexcept;

// The signals of the frames that a later frame replaced, to go out with it:
// one bell however many were replaced, then their sequences in order. Holds
// at most MAX_CARRIED_BYTES of sequences; beyond that the oldest go, so a
// terminal that reads nothing for minutes costs bounded memory.
class CarriedSignals {
 public:
  static constexpr std::size_t MAX_CARRIED_BYTES = 4096;

  // Keeps the signal head of `replaced`. Out of memory, keeps the bell only.
  void keep_head_of(std::string_view replaced) noexcept;

  // `frame` with the kept signals ahead of it (no second bell when the
  // frame rings itself).
  std::string ahead_of(std::string_view frame) const;

 private:
  void keep_sequences_of(std::string_view replaced);

  bool bell_ = false;
  std::string sequences_;
};

struct SignalSettings {
  NotifyProtocol notify = NotifyProtocol::Off;
  bool title = false;
  bool tmux = false;  // wrap every sequence for tmux passthrough
};

// Decides when a notification and a title are due and builds their bytes.
//
// Thread safety: not thread-safe; one per display.
class TerminalSignals {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TerminalSignals(SignalSettings settings = {}) : settings_(settings) {}

  const SignalSettings& settings() const noexcept { return settings_; }
  void set_settings(const SignalSettings& settings) noexcept { settings_ = settings; }

  // A live tier-A row that passed the tier filter: it is notified (alone or
  // summed) and is the title's last tier-A alert.
  void on_tier_a_alert(const alert_monitor_core::formatter::AlertRow& row);

  // Appends to `head` (the head of the next frame) what is due at `now`:
  // the notification of the tier-A alerts not yet notified, once
  // SIGNAL_INTERVAL has passed since the last one; the title for `alerts`
  // held rows and `connection`, looked at once per SIGNAL_INTERVAL at most,
  // when its text differs from the one shown. Before the first title,
  // appends the push of the terminal's title to `plain`, for a plain write
  // ahead of the frame: a frame may be dropped (at exit, at a suspend), a
  // plain write never is, so the pop that append_release gives always has
  // its push.
  void append_due(std::string& plain, std::string& head, std::size_t alerts,
                  const ConnectionStatus& connection, Clock::time_point now);

  // The box is going (exit, suspend): appends the pop of the title when one
  // was pushed. The next append_due pushes and sets the title afresh.
  void append_release(std::string& out);

  // The title's text for `alerts` held rows and `connection`, not yet made
  // safe or cut.
  std::string title_text(std::size_t alerts, const ConnectionStatus& connection) const;

 private:
  void append_notification_due(std::string& head, Clock::time_point now);
  void append_title_due(std::string& plain, std::string& head, std::size_t alerts,
                        const ConnectionStatus& connection, Clock::time_point now);

  SignalSettings settings_;

  // Tier-A alerts not yet notified: how many, the text of the first, and
  // their distinct symbols joined by ", " (kept no longer than a text).
  std::size_t pending_ = 0;
  std::string pending_text_;
  std::string pending_symbols_;
  std::optional<Clock::time_point> last_notified_;

  std::string last_a_;  // "AAPL 14:31", empty before the first tier-A alert
  std::string shown_title_;
  std::optional<Clock::time_point> title_checked_;  // when the title was last looked at
  bool title_pushed_ = false;
};

}  // namespace alert_monitor_tui::display
