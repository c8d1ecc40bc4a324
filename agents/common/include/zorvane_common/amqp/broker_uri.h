// BrokerUri: one broker node's AMQP URI, read by the broker's own URI
// conventions: "amqp://user:password@host:port/vhost?name=value&...", or
// "amqps://..." for TLS.
//
// The part before the query is read exactly as the AMQP client library reads
// it (missing parts take the defaults guest, guest, localhost, 5672 or 5671,
// and "/"; user, password, host and vhost are percent-decoded). The query
// takes these parameters, each at most once:
//
//   heartbeat=SECONDS          heartbeat interval to ask for; 0 turns them off
//                              (unset: ConnectionOptions::heartbeat)
//   connection_timeout=MS      deadline of the TCP connect (with TLS: and the
//                              handshake) and of the login, each
//   channel_max=N              most channels to allow (0: the broker's limit)
//   frame_max=BYTES            largest frame to allow (at least 4096)
//   cacertfile=PATH            amqps: trust these CAs (PEM) instead of the
//                              system's trust store
//   certfile=PATH              amqps: client certificate (PEM) to present
//   keyfile=PATH               amqps: its private key (PEM, no passphrase);
//                              without it, the key is read from certfile
//   verify=verify_peer|verify_none
//                              amqps: check the broker's certificate and host
//                              name (verify_peer, the default) or not
//   server_name_indication=HOST|disable
//                              amqps: the name sent as SNI and checked against
//                              the certificate (default: the URI's host);
//                              disable sends none and checks the host
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane_common/amqp/types.h"

namespace zorvane_common::amqp {

// The query parameters that parse_broker_uri accepts, in the order in which
// its error texts list them.
inline constexpr std::array<std::string_view, 9> BROKER_URI_PARAMETERS = {
    "heartbeat",
    "connection_timeout",
    "channel_max",
    "frame_max",
    "cacertfile",
    "certfile",
    "keyfile",
    "verify",
    "server_name_indication",
};

// The TLS settings of an amqps:// URI.
struct TlsSettings {
  // PEM file of the certificate authorities to trust; empty: the system's
  // trusted roots.
  std::string ca_certificate_file;
  // PEM file of the client certificate (chain); empty: none is presented.
  std::string certificate_file;
  // PEM file of the client key; empty: the key is in certificate_file.
  std::string key_file;
  // False for verify=verify_none: neither the broker's certificate nor its
  // name is checked.
  bool verify_peer = true;
  // The name sent as SNI and checked against the certificate; unset: the
  // URI's host.
  std::optional<std::string> server_name;
  // server_name_indication=disable: no SNI is sent; the certificate is still
  // checked against the URI's host.
  bool send_server_name = true;
};

struct BrokerUri {
  bool tls = false;
  std::string user = "guest";
  std::string password = "guest";
  std::string host = "localhost";
  int port = 5672;
  std::string vhost = "/";
  // Unset: the connection's own options (ConnectionOptions) apply.
  std::optional<std::chrono::seconds> heartbeat;
  std::optional<std::chrono::milliseconds> connection_timeout;
  // Unset: no limit of our own (the broker's applies).
  std::optional<std::uint16_t> channel_max;
  // Unset: the client library's default (131072 bytes).
  std::optional<std::uint32_t> frame_max;
  TlsSettings tls_settings;
};

// Reads one node's URI (not a comma-separated list). Fails with a text that
// starts "invalid AMQP URI" and names the offending query parameter: unknown
// ("unknown query parameter \"x\" (known: heartbeat, ...)"), given twice,
// without a value, with a malformed or out-of-range value, or a TLS
// parameter in an amqp:// URI. The texts quote parameter names and values,
// escaped and cut, but never anything from before the query: a password
// pasted with a raw '?' in it makes the whole URI invalid rather than part
// of a query.
Result<BrokerUri> parse_broker_uri(std::string_view uri);

}  // namespace zorvane_common::amqp
