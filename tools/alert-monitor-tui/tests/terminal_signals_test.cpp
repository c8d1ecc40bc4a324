#include "alert_monitor_tui/terminal_signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <type_traits>

namespace alert_monitor_tui::display {
namespace {

using alert_monitor_core::formatter::AlertRow;
using zorvane_types_alerts::AlertType;
using zorvane_types_core::QualityTier;
using namespace std::chrono_literals;

const std::string ESC = "\x1b";
const std::string FFFD = "\uFFFD";

std::string wrapped(const std::string& sequence) {
  std::string doubled;
  for (const char c : sequence) doubled += c == '\x1b' ? ESC + ESC : std::string(1, c);
  return ESC + "Ptmux;" + doubled + ESC + "\\";
}

AlertRow tier_a(std::string symbol, double price = 187.2, AlertType type = AlertType::HodBreak) {
  AlertRow row;
  // 14:31:05 local, one hour ahead of UTC.
  row.timestamp = {zorvane_types_core::UtcDateTime(std::chrono::seconds(1709299865)), 3600};
  row.symbol = std::move(symbol);
  row.alert_type = type;
  row.price = price;
  row.tier = QualityTier::A;
  row.own_texts();
  return row;
}

const std::string AAPL_TEXT = "AAPL HOD break $187.20 (tier A)";

// What one of the append functions appends to an empty string.
template <class... Args>
std::string built(void (*append)(std::string&, Args...), std::type_identity_t<Args>... args) {
  std::string out;
  append(out, args...);
  return out;
}

std::string notification(NotifyProtocol protocol, bool tmux) {
  return built(append_notification, protocol, AAPL_TEXT, tmux);
}

TEST(TerminalSignals, SequencesBareAndWrappedForTmux) {
  const std::string osc9 = ESC + "]9;" + AAPL_TEXT + "\a";
  const std::string osc777 = ESC + "]777;notify;alert-monitor;" + AAPL_TEXT + "\a";
  const std::string title = ESC + "]2;alert-monitor: 3 alerts\a";
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"osc9", notification(NotifyProtocol::Osc9, false), osc9},
      {"osc9 in tmux", notification(NotifyProtocol::Osc9, true), wrapped(osc9)},
      {"osc777", notification(NotifyProtocol::Osc777, false), osc777},
      {"osc777 in tmux", notification(NotifyProtocol::Osc777, true), wrapped(osc777)},
      {"off", notification(NotifyProtocol::Off, true), ""},
      {"title", built(append_title, "alert-monitor: 3 alerts", false), title},
      {"title in tmux", built(append_title, "alert-monitor: 3 alerts", true), wrapped(title)},
      {"push", built(append_title_push, false), ESC + "[22;0t"},
      {"pop", built(append_title_pop, false), ESC + "[23;0t"},
      {"pop in tmux", built(append_title_pop, true),
       ESC + "Ptmux;" + ESC + ESC + "[23;0t" + ESC + "\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes, c.expected);
  }
  EXPECT_EQ(notification_text(tier_a("AAPL")), AAPL_TEXT);
  EXPECT_EQ(notification_text(tier_a("TSLA", 3.0, AlertType::VolumeAcceleration)),
            "TSLA volume acceleration $3.00 (tier A)");
}

// Outside text can neither end the sequence early nor carry a control into
// it; OSC 777 keeps its fields; long text is cut between characters.
TEST(TerminalSignals, TextIsMadeSafeAndCutTo200Bytes) {
  const std::string hostile = "X\x1b]2;owned\a;Y\x1b\\\xc2\x9c\r\n";
  const std::string safe9 =
      "X" + FFFD + "]2;owned" + FFFD + ";Y" + FFFD + "\\" + FFFD + FFFD + FFFD;
  const std::string safe777 =
      "X" + FFFD + "]2,owned" + FFFD + ",Y" + FFFD + "\\" + FFFD + FFFD + FFFD;
  std::string long_text(1, 'a');
  for (int i = 0; i < 150; ++i) long_text += "\u00e9";  // 2 bytes each
  const struct {
    NotifyProtocol protocol;  // Off: the title
    std::string text;
    std::string expected_text;
    std::string prefix;
  } cases[] = {
      {NotifyProtocol::Osc9, hostile, safe9, ESC + "]9;"},
      {NotifyProtocol::Osc777, hostile, safe777, ESC + "]777;notify;alert-monitor;"},
      {NotifyProtocol::Off, hostile, safe9, ESC + "]2;"},
      // 1 + 99 x 2 bytes: the next character would end at byte 201.
      {NotifyProtocol::Osc9, long_text, long_text.substr(0, 199), ESC + "]9;"},
      {NotifyProtocol::Off, std::string(300, 'b'), std::string(200, 'b'), ESC + "]2;"},
  };
  for (const auto& c : cases) {
    for (const bool tmux : {false, true}) {
      SCOPED_TRACE(c.expected_text.substr(0, 20) + (tmux ? " in tmux" : ""));
      std::string bytes;
      if (c.protocol == NotifyProtocol::Off) {
        append_title(bytes, c.text, tmux);
      } else {
        append_notification(bytes, c.protocol, c.text, tmux);
      }
      const std::string sequence = c.prefix + c.expected_text + "\a";
      EXPECT_EQ(bytes, tmux ? wrapped(sequence) : sequence);
      // One whole signal: nothing inside ends it early.
      EXPECT_EQ(signal_head_length(bytes + ESC + "[10A"), bytes.size());
    }
  }
}

TEST(TerminalSignals, AtMostOneNotificationPerSecondTheRestSummed) {
  TerminalSignals signals({NotifyProtocol::Osc9, false, false});
  const ConnectionStatus up;
  const auto t0 = TerminalSignals::Clock::time_point() + 100s;
  const auto due = [&](TerminalSignals::Clock::time_point now) {
    std::string plain;
    std::string head;
    signals.append_due(plain, head, 0, up, now);
    EXPECT_EQ(plain, "");
    return head;
  };
  const auto osc9 = [](const std::string& text) { return ESC + "]9;" + text + "\a"; };

  EXPECT_EQ(due(t0), "") << "nothing to notify";
  signals.on_tier_a_alert(tier_a("AAPL"));
  EXPECT_EQ(due(t0), osc9(AAPL_TEXT)) << "the first goes at once";
  for (const char* symbol : {"AAPL", "TSLA", "NVDA"}) signals.on_tier_a_alert(tier_a(symbol));
  EXPECT_EQ(due(t0 + 999ms), "") << "within the second: held";
  EXPECT_EQ(due(t0 + 1s), osc9("3 tier-A alerts: AAPL, TSLA, NVDA"));
  EXPECT_EQ(due(t0 + 5s), "") << "each alert once";
  // A quiet second later, one alert is told on its own again.
  signals.on_tier_a_alert(tier_a("MSFT", 410.0));
  EXPECT_EQ(due(t0 + 5s), osc9("MSFT HOD break $410.00 (tier A)"));

  // A sum of many symbols stays within 200 bytes.
  for (int i = 0; i < 100; ++i) signals.on_tier_a_alert(tier_a("SYM" + std::to_string(i)));
  const std::string many = due(t0 + 7s);
  EXPECT_EQ(many.rfind(ESC + "]9;100 tier-A alerts: SYM0, SYM1, ", 0), 0u) << many;
  EXPECT_EQ(many.size(), ESC.size() + 3 + 200 + 1);
}

TEST(TerminalSignals, TitleFollowsCountLastTierAAndConnectionAtMostOncePerSecond) {
  TerminalSignals signals({NotifyProtocol::Off, true, false});
  std::string plain;  // written ahead of the frame
  const auto t0 = TerminalSignals::Clock::time_point() + 100s;
  const auto due = [&](std::size_t alerts, const ConnectionStatus& status,
                       TerminalSignals::Clock::time_point now) {
    plain.clear();
    std::string head;
    signals.append_due(plain, head, alerts, status, now);
    return head;
  };
  const auto title = [](const std::string& text) { return ESC + "]2;" + text + "\a"; };
  const std::string push = ESC + "[22;0t";
  const ConnectionStatus up;

  EXPECT_EQ(due(0, up, t0), title("alert-monitor: 0 alerts"));
  EXPECT_EQ(plain, push) << "pushed before the first title";
  signals.on_tier_a_alert(tier_a("AAPL"));
  EXPECT_EQ(due(1, up, t0 + 500ms), "") << "within the second";
  EXPECT_EQ(due(1, up, t0 + 1s), title("alert-monitor: 1 alerts, last A: AAPL 14:31"));
  EXPECT_EQ(plain, "") << "pushed once";
  EXPECT_EQ(due(1, up, t0 + 3s), "") << "unchanged: not written again";
  EXPECT_EQ(due(1, ConnectionStatus::disconnected("connection refused", {}), t0 + 4s),
            title("alert-monitor: disconnected: connection refused"));
  EXPECT_EQ(due(1, ConnectionStatus::connecting("10.0.0.2:5672"), t0 + 5s),
            title("alert-monitor: connecting to 10.0.0.2:5672"));
  EXPECT_EQ(due(1, ConnectionStatus::catching_up(), t0 + 6s),
            title("alert-monitor: 1 alerts, last A: AAPL 14:31"));

  // The box goes (exit, suspend): the terminal's title is popped; drawn
  // again, the title is pushed and set at once.
  std::string released;
  signals.append_release(released);
  EXPECT_EQ(released, ESC + "[23;0t");
  released.clear();
  signals.append_release(released);
  EXPECT_EQ(released, "") << "popped once";
  EXPECT_EQ(due(1, up, t0 + 6s), title("alert-monitor: 1 alerts, last A: AAPL 14:31"));
  EXPECT_EQ(plain, push);
}

// A writer that replaces a frame not yet started keeps what its head
// carried: one bell, the sequences in order, within a bound.
TEST(TerminalSignals, ReplacedFramesHandOnTheirSignals) {
  const std::string notify = ESC + "]9;one\a";
  const std::string title = wrapped(ESC + "]2;t\a");
  const std::string body = ESC + "[10A\r" + ESC + "[K\n";
  EXPECT_EQ(signal_head_length(body), 0u);
  EXPECT_EQ(signal_head_length(ESC + "]9;unterminated"), 0u);
  EXPECT_EQ(signal_head_length("\a" + notify + title + body), 1 + notify.size() + title.size());

  CarriedSignals carried;
  carried.keep_head_of("\a" + notify + body);
  carried.keep_head_of(title + body);
  EXPECT_EQ(carried.ahead_of(body), "\a" + notify + title + body);
  EXPECT_EQ(carried.ahead_of("\a" + body), notify + title + "\a" + body) << "one bell";

  CarriedSignals stalled;
  std::string last;
  for (int i = 0; i < 1000; ++i) {
    last = ESC + "]9;" + std::to_string(i) + std::string(100, 'x') + "\a";
    stalled.keep_head_of(last + body);
  }
  const std::string kept = stalled.ahead_of(body);
  EXPECT_LE(kept.size(), CarriedSignals::MAX_CARRIED_BYTES + body.size());
  EXPECT_EQ(kept.substr(kept.size() - body.size() - last.size()), last + body) << "newest kept";
  EXPECT_EQ(signal_head_length(kept), kept.size() - body.size()) << "whole sequences only";
}

}  // namespace
}  // namespace alert_monitor_tui::display
