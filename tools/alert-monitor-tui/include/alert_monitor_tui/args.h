// Args: the command line of alert-monitor.
//
// Parsing is a pure function of the arguments and the environment it is
// given: it never reads the process environment, writes output or exits.
// Help, version and usage errors come back as an ExitRequest that the caller
// carries out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "alert_monitor_core/config.h"

namespace alert_monitor_tui {

// What goes to standard output: the box, or one JSON object per alert.
enum class OutputMode { Box, Jsonl };

struct Args {
  std::string config;                       // --config / ZORVANE_CONFIG, default alert-monitor.toml
  std::optional<std::string> rabbitmq_url;  // --rabbitmq-url / RABBITMQ_URL
  std::optional<std::string> websocket_url;  // --websocket-url / WEBSOCKET_URL
  std::optional<std::string> api_key;        // --api-key / API_KEY
  std::optional<std::string> tier;           // --tier, any text (the display interprets it)
  std::optional<std::size_t> lines;          // --lines
  bool standard = false;                     // --standard
  bool config_named = false;                 // --config or ZORVANE_CONFIG gave `config`
  std::optional<std::string> record{};       // --record: a file to append every received message to
  // --since: how far back the history stream is shown at start-up (0: from
  // now on); absent when not given.
  std::optional<std::chrono::seconds> since{};
  OutputMode output = OutputMode::Box;  // --output box|jsonl
  // --notify: desktop notifications for tier-A alerts; absent when not given.
  std::optional<alert_monitor_core::config::NotifyProtocol> notify{};
  bool title = false;  // --title: keep the terminal's title current
};

// Environment variables by name. An entry that is present counts as set,
// even with an empty value.
using Environment = std::map<std::string, std::string, std::less<>>;

// Builds an Environment from a null-terminated "NAME=value" array (environ).
Environment environment_from(const char* const* envp);

// Instead of running: write `text` to standard output (help, version) or
// standard error (usage errors), then exit with `status` (0 or 2).
struct ExitRequest {
  enum class Stream { Out, Err };
  int status = 0;
  Stream stream = Stream::Out;
  std::string text;
};

// Parses `arguments` (without the program name). Each option's value comes
// from the command line, else from its environment variable in `env`, else
// from its default.
std::variant<Args, ExitRequest> parse_args(const std::vector<std::string>& arguments,
                                           const Environment& env);

}  // namespace alert_monitor_tui
