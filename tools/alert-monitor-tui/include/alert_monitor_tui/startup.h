// The pure steps of start-up: merging the command line into the
// configuration, choosing the alert source, the final WebSocket URL and the
// banner text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "alert_monitor_core/config.h"
#include "alert_monitor_tui/args.h"

namespace alert_monitor_tui::startup {

// Writes the options that have a value into `config`: --rabbitmq-url into
// rabbitmq.url, --tier into display.min_tier, --lines into
// display.display_lines, --record into display.record_file; --standard sets
// display_mode to standard (no option selects compact).
void apply_overrides(alert_monitor_core::config::Config& config, const Args& args);

// Where the alerts come from. A WebSocket URL, even an empty one, selects the
// WebSocket server; otherwise the broker.
struct AlertSource {
  std::optional<std::string> websocket_url;  // command line, else configuration
  std::optional<std::string> api_key;        // command line, else configuration

  bool uses_websocket() const noexcept { return websocket_url.has_value(); }
};

AlertSource choose_source(const alert_monitor_core::config::Config& config, const Args& args);

// --since shows what the history stream kept: without [rabbitmq]
// history_stream (or with the WebSocket source, which has none) it cannot,
// and the start-up ends with this error instead of a box that silently
// shows less than asked. nullopt when the combination is sound.
std::optional<std::string> check_since(const alert_monitor_core::config::Config& config,
                                       const AlertSource& source, const Args& args);

// The URL the WebSocket consumer is given. With a non-empty key, the URL
// followed by "?api_key=" (no query yet) or "&api_key=" (a query already)
// and the key. Characters of the key that could change the URL's structure
// (anything but unreserved characters and ! $ ' ( ) * , : @ / =) are
// percent-encoded, so an ordinary key is appended unchanged. Without a key,
// or with an empty one, the URL unchanged.
std::string final_websocket_url(std::string_view url, const std::optional<std::string>& api_key);

// The start-up banner, each line ending in a line feed:
//   Starting Alert Monitor
//   Config: {config path}
//   Connection: WebSocket ({url}) | Connection: RabbitMQ ({broker url})
//   Recording: {record file}        (only when recording)
//   (empty line)
// WebSocket with a key present (even empty): the final URL cut before its
// first '?', then " (with auth)". Without a key: the whole URL. RabbitMQ: the
// broker URL with its password shown as "***". No secret is ever written:
// passwords and api_key values inside any URL shown are masked. Control and
// bidi characters of the path and the URLs are escaped (text_escape::for_log).
std::string banner(const std::string& config_path, const AlertSource& source,
                   const std::string& rabbitmq_url,
                   const std::optional<std::string>& record_file = std::nullopt);

}  // namespace alert_monitor_tui::startup
