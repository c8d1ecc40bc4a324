// The parts of a ws:// or wss:// URL that opening a connection needs, and the
// form of the URL that may be logged.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace alert_monitor_core::ws_consumer {

struct WsEndpoint {
  bool tls = false;           // wss
  bool host_is_name = false;  // a DNS name rather than an IP literal
  std::string host;           // for name resolution and certificate checks; no brackets
  std::string port;           // the URL's port, else "80" (ws) or "443" (wss)
  std::string host_header;    // host and explicit port as written in the URL
  std::string target;         // path and query ("/" when the path is empty)
};

// Splits `url` into what resolution, TLS and the upgrade request need. The
// fragment is dropped; user information is not sent anywhere. Fails when
// `url` is not an absolute ws or wss URL with a host, with a text that
// shows the URL (its password and API key masked, as mask_url_secrets does,
// and escaped) and says what is wrong:
//   Invalid WebSocket URL: it is empty
//   Invalid WebSocket URL "http://h/?api_key=***": it must start with ws:// or wss://
//   Invalid WebSocket URL "ws://?api_key=***": no host
// (others: "empty port", "it is not a valid URL").
boost::system::result<WsEndpoint, std::string> parse_ws_url(std::string_view url);

// The text that replaces the value of an `api_key` query parameter in logs.
inline constexpr std::string_view API_KEY_MASK = "***";

// Returns `url` with the value of every `api_key` query parameter replaced by
// API_KEY_MASK. Works on any text, also when it is not a valid URL: wherever
// a name that percent-decodes to "api_key" ("api_key", "api%5Fkey", ...)
// follows a '?' or '&' and is followed by '=', everything after that '=' up
// to the next '&' is replaced (a '#' does not end the value, so an unencoded '#' in a key
// cannot reveal its tail; and a '?' inside a pasted password cannot make the
// real query pass unnoticed).
std::string mask_api_key(std::string_view url);

// Returns `url` as it may be shown or logged: the values of its api_key
// parameters and the password of its user information (found as
// zorvane_common::mask_url_password finds it, with the keys left out of the
// search) each replaced by "***"; where they overlap one mask covers both.
std::string mask_url_secrets(std::string_view url);

}  // namespace alert_monitor_core::ws_consumer
