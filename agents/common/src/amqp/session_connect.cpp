// Opening and closing the broker connection: the TCP connect, TLS set-up and
// login of Session::connect, and Session::close.
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection_core.h"
#include "heartbeat.h"
#include "host_lookup.h"
#include "quoted_text.h"
#include "reply_text.h"
#include "session.h"

namespace zorvane_common::amqp::detail {
namespace {

constexpr const char* ABANDONED = "connection attempt abandoned";

timeval to_timeval(std::chrono::milliseconds duration) {
  const auto ms = std::max<std::int64_t>(duration.count(), 0);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

std::string no_answer_text(std::chrono::milliseconds timeout) {
  return fmt::format("no answer within {} ms", timeout.count());
}

// A key file with a passphrase: OpenSSL's default would ask for it on the
// terminal, which the program has taken over. Refused instead.
int refuse_passphrase(char*, int, int, void*) {
  return 0;
}

bool is_ip_literal(const std::string& host) {
  in6_addr ignored{};
  return inet_pton(AF_INET, host.c_str(), &ignored) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &ignored) == 1;
}

std::string quoted_path(const std::string& path) {
  return quoted_text(path);
}

// Asio and Beast use OpenSSL in the same process and initialise it; the
// client library must not do it a second time.
void leave_openssl_initialisation_to_others() {
  static std::once_flag once;
  std::call_once(once, [] { amqp_set_initialize_ssl_library(0); });
}

}  // namespace

Result<HostAddresses> Session::lookup(const std::string& host, int port,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::chrono::milliseconds timeout) {
  return lookup_host(
      host, port, deadline, no_answer_text(timeout), core_.wake_fd_, [this] { return stopping(); },
      ABANDONED);
}

// Connects a non-blocking TCP socket to host:port (as the client library
// does, but keeping the operating system's reason for a failure, with a
// deadline that the name lookup counts toward, and cut short by a stop).
Result<int> Session::tcp_connect(const char* host, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto addresses = lookup(host, port, deadline, timeout);
  if (!addresses) return addresses.error();
  std::string failure;
  int fd = -1;
  for (auto a = addresses->begin(); a != addresses->end() && fd < 0; ++a) {
    fd = socket(a->family, a->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->protocol);
    if (fd < 0) {
      failure = os_error_text(errno);
      continue;
    }
    if (!core_.publish_socket(fd)) {
      ::close(fd);
      return ClientError{ABANDONED};
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a->address), a->length);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        rc = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (rc >= 0 || errno != EINTR) break;
      }
      int so_error = 0;
      socklen_t len = sizeof(so_error);
      if (stopping()) {
        failure = ABANDONED;
        rc = -1;
      } else if (rc == 0) {
        failure = no_answer_text(timeout);
        rc = -1;
      } else if (rc > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0) {
        rc = so_error == 0 ? 0 : -1;
        if (so_error != 0) failure = os_error_text(so_error);
      } else {
        failure = os_error_text(errno);
        rc = -1;
      }
    } else if (rc != 0) {
      failure = os_error_text(errno);
    }
    if (rc != 0) {
      core_.withdraw_socket();
      ::close(fd);
      fd = -1;
      if (failure == ABANDONED) break;
    }
  }
  if (fd < 0) {
    if (failure == ABANDONED) return ClientError{ABANDONED};
    return ClientError{fmt::format("connection to {}:{} failed: {}", host, port, failure)};
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  return fd;
}

void Session::on_tls_state(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* core = static_cast<ConnectionCore*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const int fd = SSL_get_fd(ssl);
  if (core == nullptr || fd < 0) return;
  // The client library sends the host it connects to as SNI; the URI may
  // name another, or ask for none. The handshake has not built its first
  // message yet, so that can still change. (The callback gets the
  // connection as const; it is the library's own, ours to change here.)
  const TlsNameChoice& choice = core->tls_name_;
  SSL* writable = const_cast<SSL*>(ssl);
  if (!choice.send_server_name) {
    SSL_set_tlsext_host_name(writable, nullptr);
  } else if (choice.server_name) {
    SSL_set_tlsext_host_name(writable, choice.server_name->c_str());
  }
  // A stop that came before the handshake ends it now.
  if (!core->publish_socket(fd)) shutdown(fd, SHUT_RDWR);
}

void Session::bound_sends(std::chrono::milliseconds call_timeout) {
  // The client library waits for ever for room in the socket's buffer (an
  // ack, a heartbeat, a publish). The kernel ends the connection instead
  // once what was sent stays unacknowledged, or the broker's window stays
  // closed, this long: as long as a call's answer may take, and never less
  // than two heartbeat intervals, after which the path counts as dead anyway.
  const auto bound = std::max<std::chrono::milliseconds>(
      call_timeout, std::chrono::seconds(2 * static_cast<std::int64_t>(heartbeat_)));
  const unsigned int value = static_cast<unsigned int>(
      std::min<std::int64_t>(bound.count(), std::numeric_limits<int>::max()));
  setsockopt(amqp_get_sockfd(conn_), IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof(value));
}

void Session::set_rpc_timeout(std::chrono::milliseconds timeout) {
  const timeval value = to_timeval(timeout);
  amqp_set_rpc_timeout(conn_, &value);
  rpc_timeout_ = timeout;
}

Result<void> Session::connect(const BrokerUri& uri, const ConnectionOptions& options) {
  conn_ = amqp_new_connection();
  if (conn_ == nullptr) return ClientError{"out of memory"};
  const char* host = uri.host.c_str();

  if (uri.tls) {
    const TlsSettings& tls = uri.tls_settings;
    leave_openssl_initialisation_to_others();
    amqp_socket_t* socket = amqp_ssl_socket_new(conn_);
    if (socket == nullptr) {
      fail(ConnectionState::Error, "TLS set-up failed");
      return ClientError{"could not set up TLS"};
    }
    auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    SSL_CTX_set_default_passwd_cb(context, &refuse_passphrase);
    std::optional<std::string> refused;
    // cacertfile replaces the system's trusted roots, as the broker's own
    // clients read it.
    if (tls.ca_certificate_file.empty()) {
      SSL_CTX_set_default_verify_paths(context);
    } else if (amqp_ssl_socket_set_cacert(socket, tls.ca_certificate_file.c_str()) !=
               AMQP_STATUS_OK) {
      refused = fmt::format("could not load the CA certificates of cacertfile {}",
                            quoted_path(tls.ca_certificate_file));
    }
    if (!refused && !tls.certificate_file.empty()) {
      const std::string& key = tls.key_file.empty() ? tls.certificate_file : tls.key_file;
      if (amqp_ssl_socket_set_key(socket, tls.certificate_file.c_str(), key.c_str()) !=
          AMQP_STATUS_OK) {
        refused = fmt::format(
            "could not load the client certificate {} with its key {} (a key with a passphrase "
            "is not supported)",
            quoted_path(tls.certificate_file), quoted_path(key));
      }
    }
    if (refused) {
      fail(ConnectionState::Error, *refused);
      return ClientError{std::move(*refused)};
    }
    // A host name is looked up here, within the step's deadline and cut
    // short by a stop (the library's own lookup has neither); the library
    // then connects to the addresses found, and the name is what SNI carries
    // and the certificate is checked against.
    const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
    std::vector<std::string> targets;
    std::optional<std::string> checked_name = tls.server_name;
    if (is_ip_literal(uri.host)) {
      targets.push_back(uri.host);
    } else {
      auto addresses = lookup(uri.host, uri.port, deadline, options.connect_timeout);
      if (!addresses) {
        fail(ConnectionState::Error, addresses.error().text);
        return addresses.error();
      }
      for (const HostAddress& address : *addresses) targets.push_back(numeric_host(address));
      if (!checked_name) checked_name = uri.host;
    }
    SSL_CTX_set_app_data(context, &core_);
    SSL_CTX_set_info_callback(context, &Session::on_tls_state);
    core_.tls_name_ = TlsNameChoice{checked_name, tls.send_server_name};
    amqp_ssl_socket_set_verify_peer(socket, tls.verify_peer ? 1 : 0);
    if (tls.verify_peer && checked_name) {
      // The library would check the certificate against the address it
      // connects to; OpenSSL checks it against the name, during the
      // handshake.
      amqp_ssl_socket_set_verify_hostname(socket, 0);
      X509_VERIFY_PARAM* verify = SSL_CTX_get0_param(context);
      X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(verify, checked_name->c_str(), 0);
    } else {
      amqp_ssl_socket_set_verify_hostname(socket, tls.verify_peer ? 1 : 0);
    }
    if (!tls.verify_peer) {
      spdlog::warn(
          "TLS certificate verification is off for {}:{} (verify=verify_none): the broker is "
          "not authenticated",
          host, uri.port);
    }
    // Each address in turn while the TCP connect fails; a TLS failure ends
    // the attempt.
    int status = AMQP_STATUS_SOCKET_ERROR;
    for (const std::string& target : targets) {
      if (stopping()) break;
      const timeval timeout = to_timeval(std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      status = amqp_socket_open_noblock(socket, target.c_str(), uri.port, &timeout);
      if (status != AMQP_STATUS_SOCKET_ERROR) break;
    }
    if (status != AMQP_STATUS_OK) {
      std::string text = stopping() ? std::string(ABANDONED)
                                    : fmt::format("connection to {}:{} failed: {}", host, uri.port,
                                                  status == AMQP_STATUS_TIMEOUT
                                                      ? no_answer_text(options.connect_timeout)
                                                      : library_error_text(status));
      fail(ConnectionState::Error, text);
      return ClientError{std::move(text)};
    }
  } else {
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (socket == nullptr) {
      fail(ConnectionState::Error, "out of memory");
      return ClientError{"out of memory"};
    }
    auto fd = tcp_connect(host, uri.port, options.connect_timeout);
    if (!fd) {
      fail(ConnectionState::Error, fd.error().text);
      return fd.error();
    }
    amqp_tcp_socket_set_sockfd(socket, *fd);
  }
  if (stopping()) {
    fail(ConnectionState::Error, ABANDONED);
    return ClientError{ABANDONED};
  }

  // The broker sends basic.cancel only to clients that say they understand it.
  amqp_table_entry_t capability{};
  capability.key = amqp_cstring_bytes("consumer_cancel_notify");
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{};
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{1, &capability};
  const amqp_table_t properties{1, &property};

  // The client library settles the interval as negotiated_heartbeat says.
  const int heartbeat = heartbeat_offer(options.heartbeat);
  // The login's own exchanges and its final connection.open each answer
  // within the step's deadline.
  const timeval login_timeout = to_timeval(options.connect_timeout);
  amqp_set_handshake_timeout(conn_, &login_timeout);
  set_rpc_timeout(options.connect_timeout);
  const int channel_max = uri.channel_max.value_or(0);
  const int frame_max = static_cast<int>(uri.frame_max.value_or(AMQP_DEFAULT_FRAME_SIZE));
  const amqp_rpc_reply_t reply = amqp_login_with_properties(
      conn_, uri.vhost.c_str(), channel_max, frame_max, heartbeat, &properties,
      AMQP_SASL_METHOD_PLAIN, uri.user.c_str(), uri.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    std::string text;
    std::uint16_t code = 0;
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
      text = server_close_text("connection", close->reply_code, to_text(close->reply_text));
      code = close->reply_code;
    } else if (stopping()) {
      text = ABANDONED;
    } else if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      text = "login failed: " + (reply.library_error == AMQP_STATUS_TIMEOUT
                                     ? no_answer_text(options.connect_timeout)
                                     : library_error_text(reply.library_error));
    } else {
      text = "login failed";
    }
    fail(ConnectionState::Error, text, false, code);
    return ClientError{std::move(text), code};
  }

  // Every later call that the broker answers has a deadline: a broker that
  // keeps the connection alive but never answers (a partitioned cluster
  // node) would otherwise hold the caller for ever.
  set_rpc_timeout(options.call_timeout);
  heartbeat_ = amqp_get_heartbeat(conn_);
  bound_sends(options.call_timeout);
  core_.heartbeat_.store(heartbeat_);
  core_.state_.store(ConnectionState::Connected);
  return {};
}

void Session::close() {
  if (conn_ == nullptr) return;
  core_.state_.store(ConnectionState::Closing);
  set_rpc_timeout(core_.options().close_timeout);
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  fail(ConnectionState::Closed, "connection closed by the client", /*clean_end=*/true);
}

}  // namespace zorvane_common::amqp::detail
