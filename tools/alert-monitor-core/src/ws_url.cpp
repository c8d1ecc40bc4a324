// Boost.URL is compiled into this library here, and only here.
#include <boost/url/src.hpp>

#include "alert_monitor_core/ws_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace alert_monitor_core::ws_consumer {

boost::system::result<WsEndpoint, std::string> parse_ws_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return std::string("Invalid WebSocket URL: ") + parsed.error().message();
  }
  const boost::urls::url_view& view = *parsed;

  WsEndpoint endpoint;
  if (view.scheme_id() == boost::urls::scheme::ws) {
    endpoint.tls = false;
  } else if (view.scheme_id() == boost::urls::scheme::wss) {
    endpoint.tls = true;
  } else {
    return std::string("Invalid WebSocket URL: the scheme must be ws or wss");
  }

  if (!view.has_authority() || view.encoded_host().empty()) {
    return std::string("Invalid WebSocket URL: no host");
  }
  endpoint.host = view.host_address();
  endpoint.host_is_name = view.host_type() == boost::urls::host_type::name;
  if (view.has_port()) {
    if (view.port().empty()) return std::string("Invalid WebSocket URL: empty port");
    endpoint.port = view.port();
  } else {
    endpoint.port = endpoint.tls ? "443" : "80";
  }
  endpoint.host_header = view.encoded_host_and_port();
  endpoint.target = view.encoded_target();
  if (endpoint.target.empty() || endpoint.target.front() != '/') {
    endpoint.target.insert(0, "/");
  }
  return endpoint;
}

std::string mask_api_key(std::string_view url) {
  constexpr std::string_view kName = "api_key";
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);

  std::string out(url.substr(0, query + 1));
  std::size_t pos = query + 1;
  while (true) {
    const std::size_t end = std::min(url.find('&', pos), url.size());
    const std::string_view param = url.substr(pos, end - pos);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && param.substr(0, eq) == kName) {
      out.append(param.substr(0, eq + 1));
      out.append(API_KEY_MASK);
    } else {
      out.append(param);
    }
    if (end == url.size()) break;
    out.push_back('&');
    pos = end + 1;
  }
  return out;
}

}  // namespace alert_monitor_core::ws_consumer
