// The parts of a ws:// or wss:// URL that opening a connection needs, and the
// form of the URL that may be logged.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace alert_monitor_core::ws_consumer {

struct WsEndpoint {
  bool tls = false;             // wss
  bool host_is_name = false;    // a DNS name rather than an IP literal
  std::string host;             // for name resolution and certificate checks; no brackets
  std::string port;             // the URL's port, else "80" (ws) or "443" (wss)
  std::string host_header;      // host and explicit port as written in the URL
  std::string target;           // path and query ("/" when the path is empty)
};

// Splits `url` into what resolution, TLS and the upgrade request need. The
// fragment is dropped; user information is not sent anywhere. Fails with a
// text naming the problem (not the URL, which holds the API key) when `url`
// is not an absolute ws or wss URL with a host.
boost::system::result<WsEndpoint, std::string> parse_ws_url(std::string_view url);

// The text that replaces the value of an `api_key` query parameter in logs.
inline constexpr std::string_view API_KEY_MASK = "***";

// Returns `url` with the value of every `api_key` query parameter replaced by
// API_KEY_MASK. Works on any text, also when it is not a valid URL: after the
// first '?', each '&'-separated parameter named api_key has everything after
// its '=' up to the next '&' replaced (a '#' does not end the value, so an
// unencoded '#' in a key cannot reveal its tail).
std::string mask_api_key(std::string_view url);

}  // namespace alert_monitor_core::ws_consumer
