/*
 * Settles where alerts come from and what the user is told about it at the start. Command-line
 * values win over the configuration, in the settings as in the choice of source. The chosen source
 * then decides whether --since is possible and which connection the banner shows; the URL with the
 * key in it is built in one place, and the banner masks that same URL before printing it.
 */
#include "alert_monitor_tui/startup.h"

#include <fmt/format.h>

#include "alert_monitor_core/text_escape.h"
#include "alert_monitor_core/ws_url.h"
#include "zorvane_common/url_masking.h"

namespace alert_monitor_tui::startup {

namespace {

using alert_monitor_core::config::Config;
using alert_monitor_core::config::DisplayMode;

// Characters a query value may hold as they are without changing the URL's
// structure: RFC 3986 unreserved characters plus the sub-delimiters and
// separators that no query parser splits on. '&', ';' and '#' end a
// parameter, '+' reads as a space, '%' starts an escape.
bool kept_in_query_value(unsigned char c) {
  // Plain ranges rather than isalnum, whose answer depends on the locale.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case ':':
    case '@':
    case '/':
    case '=':
      return true;
    default:
      return false;
  }
}

std::string percent_encode_query_value(std::string_view value) {
  std::string encoded;
  encoded.reserve(value.size());
  for (const char c : value) {
    // Where char is signed, a byte above 0x7F would be negative and would not format as two hex
    // digits. As it is, "a&b" becomes "a%26b", and a two-byte UTF-8 character becomes two escapes.
    const auto byte = static_cast<unsigned char>(c);
    if (kept_in_query_value(byte)) {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", byte);
    }
  }
  return encoded;
}

// Text from the configuration, the environment or the command line as the
// terminal may be given it: controls and bidi controls escaped.
std::string printable(std::string_view text) {
  return alert_monitor_core::text_escape::for_log(text);
}

}  // namespace

// Options that were not given leave the configuration's value alone. The standard and title
// switches work one way: they can turn the setting on but not off.
void apply_overrides(Config& config, const Args& args) {
  if (args.rabbitmq_url) config.rabbitmq.url = *args.rabbitmq_url;
  if (args.tier) config.display.min_tier = *args.tier;
  if (args.lines) config.display.display_lines = *args.lines;
  if (args.standard) config.display.display_mode = DisplayMode::Standard;
  if (args.record) config.display.record_file = *args.record;
  if (args.notify) config.display.notify = *args.notify;
  if (args.title) config.display.title = true;
}

AlertSource choose_source(const Config& config, const Args& args) {
  AlertSource source;
  // URL and key are chosen separately, so a URL from the command line may be paired with a key
  // from the configuration.
  source.websocket_url = args.websocket_url ? args.websocket_url : config.connection.websocket_url;
  source.api_key = args.api_key ? args.api_key : config.connection.api_key;
  return source;
}

std::string final_websocket_url(std::string_view url, const std::optional<std::string>& api_key) {
  // An empty key counts as none, which avoids a dangling "api_key=" at the end.
  if (!api_key || api_key->empty()) return std::string(url);
  // A URL ending in "/feed" gains "?api_key=k"; one ending in "/feed?x=1" already has a query and
  // gains "&api_key=k".
  const char separator = url.find('?') == std::string_view::npos ? '?' : '&';
  return fmt::format("{}{}api_key={}", url, separator, percent_encode_query_value(*api_key));
}

std::string banner(const std::string& config_path, const AlertSource& source,
                   const std::string& rabbitmq_url, const std::optional<std::string>& record_file) {
  std::string connection;
  if (source.uses_websocket()) {
    // Masked before the cut: a password may hold the '?' the cut looks for.
    const std::string url = alert_monitor_core::ws_consumer::mask_url_secrets(
        final_websocket_url(*source.websocket_url, source.api_key));
    // With a key the whole query is left out of the banner. If the URL has no '?', find returns
    // npos and substr keeps all of it.
    if (source.api_key) {
      connection =
          fmt::format("WebSocket ({} (with auth))", printable(url.substr(0, url.find('?'))));
    } else {
      connection = fmt::format("WebSocket ({})", printable(url));
    }
  } else {
    connection =
        fmt::format("RabbitMQ ({})", printable(zorvane_common::mask_url_password(rabbitmq_url)));
  }
  // The line brings its own newline, so the banner ends with one blank line whether or not a
  // recording is named.
  const std::string recording =
      record_file ? fmt::format("Recording: {}\n", printable(*record_file)) : std::string();
  return fmt::format("Starting Alert Monitor\nConfig: {}\nConnection: {}\n{}\n",
                     printable(config_path), connection, recording);
}

}  // namespace alert_monitor_tui::startup

namespace alert_monitor_tui::startup {

// Returns the text of the objection, or nullopt when there is none. The source is looked at first,
// because setting history_stream would not help a WebSocket user.
std::optional<std::string> check_since(const alert_monitor_core::config::Config& config,
                                       const AlertSource& source, const Args& args) {
  if (!args.since) return std::nullopt;
  if (source.uses_websocket()) {
    return std::string(
        "--since needs the broker source with [rabbitmq] history_stream set; the WebSocket "
        "source keeps no history");
  }
  if (!config.rabbitmq.history_stream) {
    return std::string("--since needs [rabbitmq] history_stream set in the configuration file");
  }
  return std::nullopt;
}

}  // namespace alert_monitor_tui::startup
