// Boost.URL is compiled into this library here, and only here.
#include "alert_monitor_core/ws_url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <utility>
#include <vector>

#include "alert_monitor_core/text_escape.h"
#include "zorvane_common/percent_decode.h"
#include "zorvane_common/url_masking.h"

namespace alert_monitor_core::ws_consumer {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// "Invalid WebSocket URL "<url, secrets masked>": <what is wrong>".
std::string invalid(std::string_view url, std::string_view what) {
  return "Invalid WebSocket URL \"" + text_escape::for_log(mask_url_secrets(url)) +
         "\": " + std::string(what);
}

}  // namespace

boost::system::result<WsEndpoint, std::string> parse_ws_url(std::string_view url) {
  if (url.empty()) return std::string("Invalid WebSocket URL: it is empty");
  if (!starts_with_ignoring_case(url, "ws://") && !starts_with_ignoring_case(url, "wss://")) {
    return invalid(url, "it must start with ws:// or wss://");
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return invalid(url, "it is not a valid URL");
  const boost::urls::url_view& view = *parsed;

  WsEndpoint endpoint;
  endpoint.tls = view.scheme_id() == boost::urls::scheme::wss;
  if (!view.has_authority() || view.encoded_host().empty()) return invalid(url, "no host");
  endpoint.host = view.host_address();
  endpoint.host_is_name = view.host_type() == boost::urls::host_type::name;
  if (view.has_port()) {
    if (view.port().empty()) return invalid(url, "empty port");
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

namespace {

using Span = std::pair<std::size_t, std::size_t>;  // [first, last) of `url`

// The values of the api_key parameters (see mask_api_key). A parameter's
// name is compared once percent-decoded, as the server compares it:
// "api%5Fkey" names the key as well as "api_key" does.
std::vector<Span> api_key_values(std::string_view url) {
  constexpr std::string_view NAME = "api_key";
  std::vector<Span> values;
  for (std::size_t separator = url.find_first_of("?&"); separator != std::string_view::npos;
       separator = url.find_first_of("?&", separator + 1)) {
    const std::size_t name_first = separator + 1;
    const std::size_t equals = url.find_first_of("=&", name_first);
    if (equals == std::string_view::npos || url[equals] != '=') continue;
    const auto name = zorvane_common::percent_decode(url.substr(name_first, equals - name_first));
    if (!name || *name != NAME) continue;
    const std::size_t first = equals + 1;
    values.emplace_back(first, std::min(url.find('&', first), url.size()));
  }
  return values;
}

// `url` with each span (sorted by start) replaced by one API_KEY_MASK;
// overlapping spans become one.
std::string mask_spans(std::string_view url, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(url.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    auto [first, last] = spans[i];
    for (++i; i < spans.size() && spans[i].first <= last; ++i)
      last = std::max(last, spans[i].second);
    out.append(url.substr(copied, first - copied));
    out.append(API_KEY_MASK);
    copied = last;
  }
  out.append(url.substr(copied));
  return out;
}

}  // namespace

std::string mask_api_key(std::string_view url) {
  return mask_spans(url, api_key_values(url));
}

std::string mask_url_secrets(std::string_view url) {
  // The password is looked for with the keys blanked out (same length, so
  // the offsets hold), so that an '@' or ':' in a key cannot pass for the
  // end of the user information; both are then masked in `url` itself.
  std::vector<Span> hidden = api_key_values(url);
  std::string blanked(url);
  for (const auto& [first, last] : hidden) blanked.replace(first, last - first, last - first, 'x');
  if (const auto password = zorvane_common::find_url_password(blanked)) {
    hidden.push_back(*password);
  }
  return mask_spans(url, std::move(hidden));
}

}  // namespace alert_monitor_core::ws_consumer
