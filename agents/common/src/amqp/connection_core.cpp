#include "connection_core.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "reply_text.h"

namespace zorvane_common::amqp::detail {
namespace {

// The client library reads with a deadline just after "now", so that a read
// never blocks yet still notices a missed heartbeat.
constexpr timeval NO_WAIT{0, 1};
// With no interval of our own, offer the largest one: the broker's proposal
// wins whenever it is smaller (RabbitMQ proposes 60 s).
constexpr int TAKE_BROKER_HEARTBEAT = 65535;
// How long a stop waits for a thread that is in a step it cannot cut.
constexpr auto UNCUTTABLE_STEP_WAIT = std::chrono::milliseconds(100);
constexpr const char* ABANDONED = "connection attempt abandoned";
// The most memory reserved for a body before its frames come.
constexpr std::uint64_t MAX_BODY_RESERVE = std::uint64_t{1} << 20;

std::string to_text(amqp_bytes_t bytes) {
  if (bytes.len == 0 || bytes.bytes == nullptr) return {};
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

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

std::string quoted_path(const std::string& path) {
  return fmt::format("{:?}", path);
}

// Asio and Beast use OpenSSL in the same process and initialise it; the
// client library must not do it a second time.
void leave_openssl_initialisation_to_others() {
  static std::once_flag once;
  std::call_once(once, [] { amqp_set_initialize_ssl_library(0); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Session

Session::~Session() {
  destroy_connection();
}

void Session::destroy_connection() noexcept {
  if (conn_ == nullptr) return;
  core_.withdraw_socket();
  amqp_destroy_connection(conn_);
  conn_ = nullptr;
}

bool Session::stopping() const {
  return core_.stop_requested();
}

void Session::run(Operation& operation) {
  core_.set_busy(true);
  // Work still queued when the last handle went: the broker gets a short
  // while to answer, as when closing.
  if (conn_ != nullptr && stopping() && rpc_timeout_ != core_.options().close_timeout) {
    set_rpc_timeout(core_.options().close_timeout);
  }
  operation.run(*this);
  core_.set_busy(false);
}

// Connects a non-blocking TCP socket to host:port (as the client library
// does, but keeping the operating system's reason for a failure, with a
// deadline, and cut short by a stop).
Result<int> Session::tcp_connect(const char* host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* addresses = nullptr;
  const std::string port_text = std::to_string(port);
  if (const int rc = getaddrinfo(host, port_text.c_str(), &hints, &addresses); rc != 0) {
    return ClientError{fmt::format("could not resolve host {}: {}", host, gai_strerror(rc))};
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string failure;
  int fd = -1;
  for (addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      failure = os_error_text(errno);
      continue;
    }
    if (!core_.publish_socket(fd)) {
      ::close(fd);
      freeaddrinfo(addresses);
      return ClientError{ABANDONED};
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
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
  freeaddrinfo(addresses);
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
    SSL_CTX_set_app_data(context, &core_);
    SSL_CTX_set_info_callback(context, &Session::on_tls_state);
    core_.tls_name_ = TlsNameChoice{tls.server_name, tls.send_server_name};
    amqp_ssl_socket_set_verify_peer(socket, tls.verify_peer ? 1 : 0);
    if (tls.verify_peer && tls.server_name) {
      // The library checks the certificate against the host it connects
      // to; OpenSSL checks it against the name the URI gives, during the
      // handshake.
      amqp_ssl_socket_set_verify_hostname(socket, 0);
      X509_VERIFY_PARAM* verify = SSL_CTX_get0_param(context);
      X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(verify, tls.server_name->c_str(), 0);
    } else {
      amqp_ssl_socket_set_verify_hostname(socket, tls.verify_peer ? 1 : 0);
    }
    if (!tls.verify_peer) {
      spdlog::warn(
          "TLS certificate verification is off for {}:{} (verify=verify_none): the broker is "
          "not authenticated",
          host, uri.port);
    }
    const timeval timeout = to_timeval(options.connect_timeout);
    if (const int status = amqp_socket_open_noblock(socket, host, uri.port, &timeout);
        status != AMQP_STATUS_OK) {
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

  const int heartbeat = options.heartbeat
                            ? static_cast<int>(std::clamp<long long>(options.heartbeat->count(), 0,
                                                                     TAKE_BROKER_HEARTBEAT))
                            : TAKE_BROKER_HEARTBEAT;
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

ClientError Session::not_open_error() const {
  const char* state = to_string(core_.state());
  if (reason_.empty()) return ClientError{fmt::format("connection is not open (state: {})", state)};
  return ClientError{fmt::format("connection is not open (state: {}, reason: {})", state, reason_),
                     reason_code_};
}

ChannelShared* Session::find_channel(std::uint16_t id) noexcept {
  const auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.get();
}

Result<std::shared_ptr<ChannelShared>> Session::open_channel() {
  if (conn_ == nullptr) return not_open_error();
  int limit = amqp_get_channel_max(conn_);
  if (limit <= 0 || limit > 65535) limit = 65535;
  // The lowest free number: the client library keeps memory for every number
  // it has seen, so reusing numbers keeps a long-running connection small.
  // A number is free once its close is confirmed (channels_ holds it until
  // then).
  int candidate = 1;
  for (const auto& [used, channel] : channels_) {
    if (used != candidate) break;
    ++candidate;
  }
  if (candidate > limit)
    return ClientError{fmt::format("no free channel number (limit: {})", limit)};
  const auto id = static_cast<std::uint16_t>(candidate);

  auto channel = std::make_shared<ChannelShared>(id);
  amqp_channel_open(conn_, id);
  if (auto result = last_reply(*channel); !result) return result.error();
  channels_.emplace(id, channel);
  release_buffers(id);
  return channel;
}

Result<void> Session::close_channel(ChannelShared& channel) {
  // Once stopping, the connection's close closes the channel with it.
  if (conn_ == nullptr || channel.state.load() != ChannelState::Open || stopping()) {
    mark_channel_closed(channel, std::nullopt);
    return {};
  }
  channel.state.store(ChannelState::Closing);
  const amqp_rpc_reply_t reply = amqp_channel_close(conn_, channel.id, AMQP_REPLY_SUCCESS);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_result(channel, reply);
  mark_channel_closed(channel, std::nullopt);
  release_buffers(channel.id);
  return {};
}

std::optional<ClientError> Session::check_usable(const ChannelShared& channel) const {
  if (conn_ == nullptr) return not_open_error();
  const ChannelState state = channel.state.load();
  if (state == ChannelState::Open) return std::nullopt;
  if (channel.close_reason.empty()) {
    return ClientError{
        fmt::format("channel {} is not open (state: {})", channel.id, to_string(state))};
  }
  return ClientError{fmt::format("channel {} is not open (state: {}, reason: {})", channel.id,
                                 to_string(state), channel.close_reason),
                     channel.close_code};
}

Result<void> Session::last_reply(ChannelShared& channel) {
  return reply_result(channel, amqp_get_rpc_reply(conn_));
}

Result<void> Session::reply_result(ChannelShared& channel, const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        ClientError error{
            server_close_text("channel", close->reply_code, to_text(close->reply_text)),
            close->reply_code};
        // The broker waits for our close-ok before it takes the number back.
        amqp_channel_close_ok_t close_ok{};
        const int status =
            amqp_send_method(conn_, channel.id, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
        mark_channel_closed(channel, error);
        if (status != AMQP_STATUS_OK) {
          fail(ConnectionState::Error, library_error_text(status));
        } else {
          release_buffers(channel.id);
        }
        return error;
      }
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        ClientError error{
            server_close_text("connection", close->reply_code, to_text(close->reply_text)),
            close->reply_code};
        on_server_connection_close(*close);
        return error;
      }
      {
        std::string text = fmt::format("unexpected method {:#x} from server", reply.reply.id);
        fail(ConnectionState::Error, text);
        return ClientError{std::move(text)};
      }
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      // The library gives up on a call at the deadline and closes the
      // socket: the connection is lost as for any socket error.
      std::string text =
          reply.library_error == AMQP_STATUS_TIMEOUT
              ? fmt::format("no answer from the broker within {} ms", rpc_timeout_.count())
              : library_error_text(reply.library_error);
      fail(ConnectionState::Error, text);
      return ClientError{std::move(text)};
    }
    case AMQP_RESPONSE_NONE:
    default: {
      std::string text = "no reply from the client library";
      fail(ConnectionState::Error, text);
      return ClientError{std::move(text)};
    }
  }
}

Result<void> Session::send_result(int status) {
  if (status == AMQP_STATUS_OK) return {};
  std::string text = library_error_text(status);
  fail(ConnectionState::Error, text);
  return ClientError{std::move(text)};
}

Result<void> Session::ack(ChannelShared& channel, std::uint64_t delivery_tag, bool multiple) {
  if (auto e = check_usable(channel)) return *e;
  auto sent = send_result(amqp_basic_ack(conn_, channel.id, delivery_tag, multiple));
  if (sent) channel.settled(delivery_tag, multiple);
  return sent;
}

Result<void> Session::nack(ChannelShared& channel, std::uint64_t delivery_tag, bool multiple,
                           bool requeue) {
  if (auto e = check_usable(channel)) return *e;
  auto sent = send_result(amqp_basic_nack(conn_, channel.id, delivery_tag, multiple, requeue));
  if (sent) channel.settled(delivery_tag, multiple);
  return sent;
}

void Session::release_buffers(std::uint16_t channel) noexcept {
  if (conn_ != nullptr) amqp_maybe_release_buffers_on_channel(conn_, channel);
}

void Session::mark_channel_closed(ChannelShared& channel, std::optional<ClientError> error) {
  channel.state.store(ChannelState::Closed);
  channel.incoming.reset();
  if (error) {
    channel.close_reason = error->text;
    channel.close_code = error->reply_code;
  }
  for (auto& [tag, stream] : channel.consumers) {
    if (error) {
      stream->finish(ConsumerEnd::Failed, *error);
    } else {
      stream->finish(ConsumerEnd::Closed);
    }
  }
  channel.consumers.clear();
  const auto it = channels_.find(channel.id);
  if (it != channels_.end() && it->second.get() == &channel) channels_.erase(it);
}

void Session::fail(ConnectionState state, std::string reason, bool clean_end,
                   std::uint16_t reply_code) {
  // After any failure the library's state is discarded, never used again.
  destroy_connection();
  reason_ = std::move(reason);
  reason_code_ = reply_code;
  // States first: a consumer woken below may look at them at once.
  core_.state_.store(state);
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, channel] : channels) {
    channel->state.store(ChannelState::Closed);
    channel->incoming.reset();
    channel->close_reason = reason_;
    channel->close_code = reason_code_;
  }
  for (auto& [id, channel] : channels) {
    for (auto& [tag, stream] : channel->consumers) {
      if (clean_end) {
        stream->finish(ConsumerEnd::Closed);
      } else {
        stream->finish(ConsumerEnd::Failed, ClientError{reason_, reason_code_});
      }
    }
    channel->consumers.clear();
  }
}

int Session::socket_fd() const noexcept {
  return conn_ == nullptr ? -1 : amqp_get_sockfd(conn_);
}

int Session::poll_timeout_ms() const noexcept {
  if (conn_ == nullptr) return -1;
  // Wake four times per interval: the library sends a heartbeat once nothing
  // was sent for an interval, and gives up after two silent ones.
  int timeout = heartbeat_ > 0 ? std::max(heartbeat_ * 1000 / 4, 1) : -1;
  for (const auto& [id, channel] : channels_) {
    if (channel->awaits_acks()) {
      timeout = timeout < 0 ? DEFERRED_WORK_DELAY_MS : std::min(timeout, DEFERRED_WORK_DELAY_MS);
      break;
    }
  }
  return timeout;
}

int Session::complete_gathered_waits() {
  std::optional<DeliveryStream::Clock::time_point> next_due;
  const auto now = DeliveryStream::Clock::now();
  for (const auto& [id, channel] : channels_) {
    for (const auto& [tag, stream] : channel->consumers) {
      const auto due = stream->complete_gathered(now);
      if (due && (!next_due || *due < *next_due)) next_due = due;
    }
  }
  if (!next_due) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_due - now);
  return static_cast<int>(std::max<std::int64_t>(left.count(), 1));
}

void Session::drain() {
  while (conn_ != nullptr && may_read() &&
         (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_))) {
    read_socket();
  }
}

bool Session::may_read() const {
  for (const auto& [id, channel] : channels_) {
    for (const auto& [tag, stream] : channel->consumers) {
      if (stream->full()) return false;
    }
  }
  return true;
}

void Session::send_heartbeat() {
  if (conn_ == nullptr || heartbeat_ == 0) return;
  // The sleep may be much shorter than the interval (acks due): a quarter
  // of the interval between two is plenty.
  const auto now = std::chrono::steady_clock::now();
  if (now - last_heartbeat_sent_ < std::chrono::milliseconds(heartbeat_ * 250)) return;
  last_heartbeat_sent_ = now;
  amqp_frame_t heartbeat{};
  heartbeat.frame_type = AMQP_FRAME_HEARTBEAT;
  heartbeat.channel = 0;
  send_result(amqp_send_frame(conn_, &heartbeat));
}

void Session::read_socket() {
  if (conn_ == nullptr || !may_read()) return;
  amqp_frame_t frame{};
  timeval no_wait = NO_WAIT;
  const int status = amqp_simple_wait_frame_noblock(conn_, &frame, &no_wait);
  if (status == AMQP_STATUS_TIMEOUT) return;
  if (status != AMQP_STATUS_OK) {
    fail(ConnectionState::Error, library_error_text(status));
    return;
  }
  dispatch(frame);
}

void Session::dispatch(const amqp_frame_t& frame) {
  const std::uint16_t channel = frame.channel;
  if (frame.frame_type == AMQP_FRAME_HEADER || frame.frame_type == AMQP_FRAME_BODY) {
    on_content(frame);
  } else if (frame.frame_type == AMQP_FRAME_METHOD) {
    const void* decoded = frame.payload.method.decoded;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD:
        on_delivery(channel, *static_cast<const amqp_basic_deliver_t*>(decoded));
        break;
      case AMQP_CHANNEL_CLOSE_METHOD:
        on_server_channel_close(channel, *static_cast<const amqp_channel_close_t*>(decoded));
        break;
      case AMQP_CONNECTION_CLOSE_METHOD:
        on_server_connection_close(*static_cast<const amqp_connection_close_t*>(decoded));
        break;
      case AMQP_BASIC_CANCEL_METHOD:
        on_server_cancel(channel, *static_cast<const amqp_basic_cancel_t*>(decoded));
        break;
      case AMQP_CHANNEL_FLOW_METHOD: {
        amqp_channel_flow_ok_t flow_ok{};
        flow_ok.active = static_cast<const amqp_channel_flow_t*>(decoded)->active;
        send_result(amqp_send_method(conn_, channel, AMQP_CHANNEL_FLOW_OK_METHOD, &flow_ok));
        break;
      }
      default:
        // Answers that arrive late (a close-ok after our close) and
        // notifications this program does not use.
        break;
    }
  }
  // Content frames outside a delivery belong to a channel already closed.
  release_buffers(channel);
}

void Session::on_delivery(std::uint16_t channel_id, const amqp_basic_deliver_t& deliver) {
  ChannelShared* channel = find_channel(channel_id);
  // Closed meanwhile: the broker requeues it, and its content is dropped as
  // it comes.
  if (channel == nullptr) return;
  IncomingDelivery incoming;
  incoming.delivery.delivery_tag = deliver.delivery_tag;
  incoming.delivery.redelivered = deliver.redelivered != 0;
  incoming.delivery.exchange = to_text(deliver.exchange);
  incoming.delivery.routing_key = to_text(deliver.routing_key);
  incoming.consumer_tag = to_text(deliver.consumer_tag);
  channel->incoming = std::move(incoming);
}

// The content is taken frame by frame as it comes, not assembled by the
// client library (which would hold the whole body, then a copy of it): a
// body over the consumer's limit costs one frame of memory at a time, and
// the socket is read between frames like at any other time.
void Session::on_content(const amqp_frame_t& frame) {
  ChannelShared* channel = find_channel(frame.channel);
  // Content of a delivery on a channel closed meanwhile.
  if (channel == nullptr || !channel->incoming) return;
  IncomingDelivery& incoming = *channel->incoming;
  if (frame.frame_type == AMQP_FRAME_HEADER) {
    if (incoming.body_size) return;  // a second header: not from a broker that keeps to AMQP
    const std::uint64_t size = frame.payload.properties.body_size;
    incoming.body_size = size;
    incoming.delivery.body_size = size;
    const auto it = channel->consumers.find(incoming.consumer_tag);
    if (it == channel->consumers.end()) {
      incoming.dropping = true;  // rejected back to the queue when complete
    } else if (const std::uint64_t limit = it->second->max_body_bytes();
               limit != 0 && size > limit) {
      incoming.dropping = true;
      incoming.delivery.body_refused = true;
    } else {
      // The announced size is the sender's word: room for a large body
      // grows as its frames come.
      incoming.delivery.body.reserve(std::min<std::uint64_t>(size, MAX_BODY_RESERVE));
    }
  } else {
    if (!incoming.body_size) return;  // a body before its header
    const amqp_bytes_t piece = frame.payload.body_fragment;
    if (!incoming.dropping && piece.len != 0) {
      incoming.delivery.body.append(static_cast<const char*>(piece.bytes), piece.len);
    }
    incoming.received += piece.len;
  }
  if (*incoming.body_size <= incoming.received) complete_delivery(*channel);
}

void Session::complete_delivery(ChannelShared& channel) {
  IncomingDelivery incoming = std::move(*channel.incoming);
  channel.incoming.reset();
  const std::uint64_t delivery_tag = incoming.delivery.delivery_tag;
  channel.delivered_tag.store(delivery_tag, std::memory_order_relaxed);
  const auto it = channel.consumers.find(incoming.consumer_tag);
  if (it == channel.consumers.end()) {
    // The consumer was cancelled by us; hand the message back to the queue.
    if (send_result(amqp_basic_reject(conn_, channel.id, delivery_tag, 1))) {
      channel.settled(delivery_tag, false);
    }
    return;
  }
  it->second->push(std::move(incoming.delivery));
}

void Session::on_server_channel_close(std::uint16_t channel_id, const amqp_channel_close_t& close) {
  ClientError error{server_close_text("channel", close.reply_code, to_text(close.reply_text)),
                    close.reply_code};
  amqp_channel_close_ok_t close_ok{};
  const int status = amqp_send_method(conn_, channel_id, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
  if (ChannelShared* channel = find_channel(channel_id)) mark_channel_closed(*channel, error);
  send_result(status);
}

void Session::on_server_connection_close(const amqp_connection_close_t& close) {
  std::string text = server_close_text("connection", close.reply_code, to_text(close.reply_text));
  amqp_connection_close_ok_t close_ok{};
  amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
  fail(ConnectionState::Closed, std::move(text), false, close.reply_code);
}

void Session::on_server_cancel(std::uint16_t channel_id, const amqp_basic_cancel_t& cancel) {
  const std::string tag = to_text(cancel.consumer_tag);
  if (ChannelShared* channel = find_channel(channel_id)) {
    if (auto it = channel->consumers.find(tag); it != channel->consumers.end()) {
      it->second->finish(ConsumerEnd::BrokerCancel);
      channel->consumers.erase(it);
    }
  }
  if (!cancel.nowait) {
    amqp_basic_cancel_ok_t cancel_ok{};
    cancel_ok.consumer_tag = cancel.consumer_tag;
    send_result(amqp_send_method(conn_, channel_id, AMQP_BASIC_CANCEL_OK_METHOD, &cancel_ok));
  }
}

// ---------------------------------------------------------------------------
// ConnectionCore

// The handle that callers hold; releasing its last copy stops the core. The
// I/O thread holds the core itself, so a thread left to end by itself keeps
// what it uses alive.
struct ConnectionCore::Stopper {
  explicit Stopper(std::shared_ptr<ConnectionCore> c) : core(std::move(c)) {}
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;
  ~Stopper() { core->stop(); }
  std::shared_ptr<ConnectionCore> core;
};

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::start(ConnectionOptions options) {
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    return ClientError{
        fmt::format("could not create the wake-up descriptor: {}", os_error_text(errno))};
  }
  std::shared_ptr<ConnectionCore> core(new ConnectionCore(std::move(options), wake_fd));
  try {
    core->thread_ = std::thread([core] {
      core->thread_main();
      std::lock_guard lock(core->control_mutex_);
      core->thread_ended_ = true;
      core->thread_ended_signal_.notify_all();
    });
  } catch (const std::system_error& e) {
    return ClientError{fmt::format("could not start the connection thread: {}", e.what())};
  }
  auto stopper = std::make_shared<Stopper>(core);
  return std::shared_ptr<ConnectionCore>(stopper, core.get());
}

ConnectionCore::ConnectionCore(ConnectionOptions options, int wake_fd)
    : options_(std::move(options)), wake_fd_(wake_fd) {}

ConnectionCore::~ConnectionCore() {
  if (socket_fd_ >= 0) close(socket_fd_);
  close(wake_fd_);
}

void ConnectionCore::stop() noexcept {
  if (std::this_thread::get_id() == thread_.get_id()) {
    // Nothing the I/O thread holds owns a handle; reaching here is a bug.
    std::fprintf(stderr, "zorvane_common: connection released on its own I/O thread\n");
    std::abort();
  }
  bool uncuttable = false;
  {
    std::lock_guard lock(control_mutex_);
    stop_requested_ = true;
    // A thread that waits on the broker is woken by cutting the socket; an
    // idle one closes the connection politely.
    if (busy_ && socket_fd_ >= 0) shutdown(socket_fd_, SHUT_RDWR);
    uncuttable = busy_ && socket_fd_ < 0;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();  // unconditionally: the thread may be between its checks
  if (uncuttable) {
    std::unique_lock lock(control_mutex_);
    if (!thread_ended_signal_.wait_for(lock, UNCUTTABLE_STEP_WAIT, [&] { return thread_ended_; })) {
      // Name resolution or a TLS connection's TCP connect: the thread ends by
      // itself when the step's deadline passes.
      lock.unlock();
      thread_.detach();
      return;
    }
  }
  thread_.join();
}

bool ConnectionCore::publish_socket(int fd) {
  std::lock_guard lock(control_mutex_);
  if (stop_requested_) return false;
  // A descriptor of our own for the same socket: whoever closes `fd` (the
  // client library may, on its failures), ours never names another socket.
  if (socket_fd_ >= 0) close(socket_fd_);
  socket_fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return true;
}

void ConnectionCore::withdraw_socket() noexcept {
  std::lock_guard lock(control_mutex_);
  if (socket_fd_ >= 0) close(socket_fd_);
  socket_fd_ = -1;
}

void ConnectionCore::set_busy(bool busy) {
  std::lock_guard lock(control_mutex_);
  busy_ = busy;
}

bool ConnectionCore::stop_requested() const {
  std::lock_guard lock(control_mutex_);
  return stop_requested_;
}

void ConnectionCore::enqueue(std::unique_ptr<Operation> operation, bool wake) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(operation));
  }
  // A thread that is awake takes the queue before it sleeps again; only a
  // sleeping one needs the eventfd, and one write wakes it. Deferred work
  // leaves a sleeping thread alone (see run_deferred).
  if (wake && sleeping_.exchange(false)) this->wake();
}

void ConnectionCore::wake() noexcept {
  const std::uint64_t one = 1;
  // A full counter still wakes the thread; nothing to do on failure.
  [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof(one));
}

void ConnectionCore::thread_main() {
  Session session(*this);
  for (;;) {
    std::deque<std::unique_ptr<Operation>> batch;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
      stopping = stopping_;
    }
    if (!batch.empty()) {
      for (auto& operation : batch) {
        session.run(*operation);
        operation.reset();
        // Frames that arrived during the operation were buffered by the
        // library; the socket will not report them.
        session.drain();
      }
      continue;
    }
    if (stopping) break;

    session.drain();
    // Announce the sleep, then look once more: an operation queued before
    // the announcement is taken now, one queued after it writes the eventfd.
    sleeping_.store(true);
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty() || stopping_) {
        sleeping_.store(false);
        continue;
      }
    }
    int timeout = session.poll_timeout_ms();
    if (const int gathering = session.complete_gathered_waits(); gathering >= 0) {
      timeout = timeout < 0 ? gathering : std::min(timeout, gathering);
    }
    // Looked at after the sleep was announced: a consumer that makes room
    // from now on wakes the thread (ConnectionCore::wake_reader).
    const bool reading = session.may_read();
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {session.socket_fd(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 && reading ? 2 : 1;
    const int ready = poll(fds, count, timeout);
    sleeping_.store(false);
    if (ready < 0) continue;  // EINTR
    if (fds[0].revents != 0) {
      std::uint64_t counter = 0;
      [[maybe_unused]] const auto n = read(wake_fd_, &counter, sizeof(counter));
    }
    // A readable socket, or time to service heartbeats.
    if (count == 2 && (ready == 0 || fds[1].revents != 0)) {
      session.read_socket();
    } else if (ready == 0 && !reading) {
      session.send_heartbeat();
    }
  }
  session.close();
}

// ---------------------------------------------------------------------------
// ChannelHandle

ChannelHandle::~ChannelHandle() {
  if (channel_->state.load() == ChannelState::Closed) return;
  core_->run_detached([channel = channel_](Session& session) { session.close_channel(*channel); });
}

}  // namespace zorvane_common::amqp::detail
