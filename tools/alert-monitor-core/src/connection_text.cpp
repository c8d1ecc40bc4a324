/*
 * Turns broker details into short texts for the screen, with two independent functions that share
 * no state. One reduces an AMQP URL to host and port, or to a fixed phrase when it finds no host.
 * The other cuts a chained error message down to its last cause.
 */
#include "alert_monitor_core/connection_text.h"

#include <cctype>

#include "zorvane_common/url_masking.h"

namespace alert_monitor_core::connection_text {

std::string amqp_target(std::string_view url) {
  constexpr std::string_view FALLBACK = "the broker";
  const std::string masked = zorvane_common::mask_url_password(url);
  std::string_view rest = masked;
  std::string_view default_port;
  if (rest.starts_with("amqp://")) {
    rest.remove_prefix(7);
    default_port = "5672";
  } else if (rest.starts_with("amqps://")) {
    rest.remove_prefix(8);
    default_port = "5671";
  } else {
    return std::string(FALLBACK);
  }
  rest = rest.substr(0, rest.find_first_of("/?#,"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return std::string(FALLBACK);
  // An IPv6 literal keeps its brackets; the port follows its ']'.
  const auto host_end = rest.front() == '[' ? rest.find(']') : std::string_view::npos;
  if (rest.front() == '[' && host_end == std::string_view::npos) return std::string(FALLBACK);
  // Starting at the ']' keeps the colons inside "[::1]" from being taken for the port separator.
  const auto colon = rest.find(':', host_end == std::string_view::npos ? 0 : host_end);
  if (colon == std::string_view::npos) return std::string(rest) + ":" + std::string(default_port);
  if (colon == 0) return std::string(FALLBACK);
  if (colon + 1 == rest.size()) return std::string(rest) + std::string(default_port);
  return std::string(rest);
}

std::string broker_failure_reason(std::string_view text) {
  // The innermost cause: after the last ": " at parenthesis depth zero.
  std::size_t start = 0;
  // The depth keeps a ": " inside parentheses from splitting: "a: b (c: d)" gives "b (c: d)".
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && depth > 0) --depth;
    if (depth == 0 && text[i] == ':' && i + 1 < text.size() && text[i + 1] == ' ') start = i + 2;
  }
  std::string_view reason = text.substr(start);
  if (const auto os_error = reason.rfind(" (os error ");
      os_error != std::string_view::npos && reason.ends_with(")")) {
    reason = reason.substr(0, os_error);
  }
  std::string out(reason);
  // Looking at two letters turns "Connection refused" into "connection refused" but leaves
  // "ACCESS_REFUSED" as it is.
  if (out.size() >= 2 && std::isupper(static_cast<unsigned char>(out[0])) &&
      std::islower(static_cast<unsigned char>(out[1]))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

}  // namespace alert_monitor_core::connection_text
