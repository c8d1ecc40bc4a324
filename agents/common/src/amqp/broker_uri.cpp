#include "zorvane_common/amqp/broker_uri.h"

#include <amqp.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <vector>

#include "quoted_text.h"
#include "zorvane_common/percent_decode.h"
#include "zorvane_common/url_masking.h"

namespace zorvane_common::amqp {
namespace {

constexpr std::string_view INVALID = "invalid AMQP URI";
// How much of a parameter's name or value an error text quotes.
constexpr std::size_t QUOTED_BYTES = 64;
// The smallest frame_max AMQP 0-9-1 allows.
constexpr std::uint32_t FRAME_MIN_SIZE = 4096;

// `text` quoted for an error text: escaped (so that no control character
// reaches a terminal or the log) and cut.
std::string quoted(std::string_view text) {
  if (text.size() <= QUOTED_BYTES) return detail::quoted_text(text);
  return detail::quoted_text(text.substr(0, QUOTED_BYTES)) + "...";
}

ClientError invalid(std::string_view why) {
  return ClientError{fmt::format("{}: {}", INVALID, why)};
}

template <class T>
std::optional<T> whole_number(std::string_view text, T min, T max) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  if (value < static_cast<std::uint64_t>(min) || value > static_cast<std::uint64_t>(max)) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

ClientError bad_value(std::string_view name, std::string_view expected, std::string_view value) {
  return invalid(
      fmt::format("query parameter {} must be {}, not {}", quoted(name), expected, quoted(value)));
}

bool is_path_parameter(std::string_view name) {
  return name == "cacertfile" || name == "certfile" || name == "keyfile";
}

bool is_tls_parameter(std::string_view name) {
  return name == "cacertfile" || name == "certfile" || name == "keyfile" || name == "verify" ||
         name == "server_name_indication";
}

// A host name to send as SNI: printable ASCII without spaces, at most 255
// bytes (the limit of the TLS extension).
bool is_server_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::optional<ClientError> apply(BrokerUri& uri, std::string_view name, const std::string& value) {
  if (name == "heartbeat") {
    const auto seconds = whole_number<std::uint32_t>(value, 0, 65535);
    if (!seconds) return bad_value(name, "a whole number of seconds from 0 to 65535", value);
    uri.heartbeat = std::chrono::seconds(*seconds);
  } else if (name == "connection_timeout") {
    const auto ms = whole_number<std::uint32_t>(value, 1, std::numeric_limits<std::int32_t>::max());
    if (!ms) return bad_value(name, "a whole number of milliseconds, at least 1", value);
    uri.connection_timeout = std::chrono::milliseconds(*ms);
  } else if (name == "channel_max") {
    const auto channels = whole_number<std::uint16_t>(value, 0, 65535);
    if (!channels) return bad_value(name, "a whole number from 0 to 65535", value);
    uri.channel_max = *channels;
  } else if (name == "frame_max") {
    const auto bytes = whole_number<std::uint32_t>(value, FRAME_MIN_SIZE,
                                                   std::numeric_limits<std::int32_t>::max());
    if (!bytes) return bad_value(name, "a whole number of bytes, at least 4096", value);
    uri.frame_max = *bytes;
  } else if (is_path_parameter(name) && value.find('\0') != std::string::npos) {
    // The path would end at the NUL when opened: another file than written.
    return bad_value(name, "a file path without a NUL byte (%00)", value);
  } else if (name == "cacertfile") {
    uri.tls_settings.ca_certificate_file = value;
  } else if (name == "certfile") {
    uri.tls_settings.certificate_file = value;
  } else if (name == "keyfile") {
    uri.tls_settings.key_file = value;
  } else if (name == "verify") {
    if (value == "verify_peer") {
      uri.tls_settings.verify_peer = true;
    } else if (value == "verify_none") {
      uri.tls_settings.verify_peer = false;
    } else {
      return bad_value(name, "verify_peer or verify_none", value);
    }
  } else if (name == "server_name_indication") {
    if (value == "disable") {
      uri.tls_settings.send_server_name = false;
    } else if (is_server_name(value)) {
      uri.tls_settings.server_name = value;
    } else {
      return bad_value(name, "a host name or disable", value);
    }
  }
  return std::nullopt;
}

std::string known_parameters() {
  std::string list;
  for (const auto name : BROKER_URI_PARAMETERS) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

// Reads the query (the text after '?') into `uri`.
std::optional<ClientError> read_query(std::string_view query, BrokerUri& uri) {
  std::set<std::string, std::less<>> seen;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;  // "a=1&&b=2", or a trailing '&'
    if (item.find('#') != std::string_view::npos) {
      return invalid("a fragment ('#') has no meaning in an AMQP URI");
    }
    const auto equals = item.find('=');
    const auto name = percent_decode(item.substr(0, equals));
    const auto value = equals == std::string_view::npos ? std::optional<std::string>(std::string())
                                                        : percent_decode(item.substr(equals + 1));
    if (!name || !value) return invalid("malformed percent-encoding in the query");
    const bool known = std::find(BROKER_URI_PARAMETERS.begin(), BROKER_URI_PARAMETERS.end(),
                                 *name) != BROKER_URI_PARAMETERS.end();
    if (!known) {
      return invalid(
          fmt::format("unknown query parameter {} (known: {})", quoted(*name), known_parameters()));
    }
    if (!seen.insert(*name).second) {
      return invalid(fmt::format("query parameter {} is given twice", quoted(*name)));
    }
    if (equals == std::string_view::npos || value->empty()) {
      return invalid(fmt::format("query parameter {} has no value", quoted(*name)));
    }
    if (!uri.tls && is_tls_parameter(*name)) {
      return invalid(
          fmt::format("query parameter {} applies to amqps:// URIs only", quoted(*name)));
    }
    if (auto error = apply(uri, *name, *value)) return error;
  }
  if (!uri.tls_settings.key_file.empty() && uri.tls_settings.certificate_file.empty()) {
    return invalid("query parameter \"keyfile\" needs \"certfile\"");
  }
  return std::nullopt;
}

// The first '?' that is followed by a known parameter's name and '='
// ("?cacertfile="), or npos.
std::size_t known_query_start(std::string_view text) {
  for (auto at = text.find('?'); at != std::string_view::npos; at = text.find('?', at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    for (const auto name : BROKER_URI_PARAMETERS) {
      if (rest.starts_with(name) && rest.substr(name.size()).starts_with('=')) return at;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<BrokerUri> parse_broker_uri(std::string_view text) {
  // The query begins at the first '?' after the password: one inside a
  // password pasted unencoded stays in the part that the client library
  // refuses, so no error text ever quotes a piece of the password. The
  // password is looked for before a query of known parameters, so that an
  // '@' in one of its values ("?cacertfile=/c/ca@x.pem") is not taken for
  // the end of the password.
  const auto password = find_url_password(text.substr(0, known_query_start(text)));
  const auto question = text.find('?', password ? password->second : 0);
  // amqp_parse_url splits the text in place and points into it.
  std::string base(text.substr(0, question));
  amqp_connection_info info{};
  amqp_default_connection_info(&info);
  if (amqp_parse_url(base.data(), &info) != AMQP_STATUS_OK) {
    return ClientError{fmt::format("{} (expected amqp://user:password@host:port/vhost)", INVALID)};
  }
  // The client library decodes "%00" into a NUL that ends the part early.
  if (text.substr(0, question).find("%00") != std::string_view::npos) {
    return invalid("a NUL byte (%00) in the user, password, host or vhost");
  }
  BrokerUri uri;
  uri.tls = info.ssl != 0;
  uri.user = info.user;
  uri.password = info.password;
  uri.host = info.host;
  uri.port = info.port;
  // "amqp://host/" leaves an empty path, which the client library takes for
  // a vhost named "" that no broker can have; like other AMQP clients, read
  // it as the default vhost.
  uri.vhost = info.vhost[0] == '\0' ? "/" : info.vhost;
  if (question != std::string_view::npos) {
    if (auto error = read_query(text.substr(question + 1), uri)) return *error;
  }
  return uri;
}

}  // namespace zorvane_common::amqp
