// Config: the program's settings, read once from a TOML file.
//
// Loaded by Config::from_file, then changed only by the command-line
// overrides of start-up, and read-only afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "alert_monitor_core/error.h"
#include "zorvane_types_core/quality_tier.h"

namespace alert_monitor_core::config {

std::string default_agent_id();         // "alert-monitor-1"
std::string default_log_level();        // "info"
std::string default_alerts_exchange();  // "zorvane.alerts.evaluated"
std::string default_min_tier();         // "C"

enum class DisplayMode : std::uint8_t { Compact = 0, Standard = 1 };

// How a tier-A alert reaches the desktop: not at all, or by the terminal
// escape that the user's terminal turns into a notification (OSC 9 or
// OSC 777). Written as "off", "osc9" or "osc777".
enum class NotifyProtocol : std::uint8_t { Off = 0, Osc9 = 1, Osc777 = 2 };

// The protocol that `text` names, exactly in lower case; nullopt otherwise.
std::optional<NotifyProtocol> notify_protocol_named(std::string_view text) noexcept;

struct AgentConfig {
  std::string id = default_agent_id();
  std::string log_level = default_log_level();
};

// Longest idle_timeout_ms accepted: a day. Larger values would mean "never"
// anyway, and keep deadline arithmetic far from overflow.
inline constexpr std::uint64_t MAX_IDLE_TIMEOUT_MS = 86'400'000;

struct ConnectionConfig {
  std::optional<std::string> websocket_url;
  std::optional<std::string> api_key;
  // The WebSocket source counts its connection as lost when no message or
  // frame (pings and pongs included) arrives for this long; 0: no limit.
  std::uint64_t idle_timeout_ms = 0;
};

// The defaults here are those of a present table; an absent [rabbitmq] table
// gives empty texts and prefetch 0 instead (see from_file).
struct RabbitMQConfig {
  std::string url;
  std::string alerts_exchange = default_alerts_exchange();
  std::uint16_t prefetch_count = 10;
  // A durable stream queue bound to the alerts exchange: when set, every
  // alert is read from it (history with --since, gap-free resume after a
  // reconnect) instead of from a queue of the monitor's own.
  std::optional<std::string> history_stream;
  // The stream's x-max-age, in RabbitMQ's syntax (history_window.h).
  std::string history_max_age = "1D";
};

// Most rows the box may draw: more than any terminal shows. A larger
// display_lines (file or command line) is refused, since the box reserves and
// redraws that many lines on every frame.
inline constexpr std::uint64_t MAX_DISPLAY_LINES = 10'000;

struct DisplayConfig {
  std::uint64_t max_alerts = 1000;
  std::string min_tier = default_min_tier();
  bool audio_alerts = true;
  std::uint64_t update_interval_ms = 500;  // at least 1 after loading
  std::uint64_t display_lines = 3;         // at most MAX_DISPLAY_LINES after loading
  DisplayMode display_mode = DisplayMode::Standard;
  bool always_on_top = false;
  NotifyProtocol notify = NotifyProtocol::Off;  // desktop notifications for tier-A alerts
  bool title = false;                           // keep the terminal's title current
  // When set, every received message is appended to this file (--record).
  std::optional<std::string> record_file;
};

struct Config {
  AgentConfig agent;
  ConnectionConfig connection;
  RabbitMQConfig rabbitmq;
  DisplayConfig display;

  // Reads and decodes the file. Errors: "Failed to read config: {path}" with
  // the operating-system or UTF-8 error as cause; "Failed to parse config:
  // {path}" with the TOML reader's message (line and column) as cause.
  static Result<Config> from_file(const std::filesystem::path& path);

  // The tier that display.min_tier names: upper-cased, exactly "A" → A,
  // exactly "B" → B, anything else → C.
  zorvane_types_core::QualityTier min_quality_tier() const;
};

}  // namespace alert_monitor_core::config
