/*
 * Publishes JSON messages to RabbitMQ through rabbitmq-c and counts the broker's confirms.
 * Connecting runs in a fixed order: parse the URL, open the socket, log in, open the channel, turn
 * on confirms. Publishing only sends; confirms and closes from the broker are picked up later by
 * polling, so a caller has to keep polling to learn what became of its messages. The State object
 * owns the connection, the three counters, and the flags that tell the destructor which parts
 * still need closing.
 */
#include "amqp_publisher.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <utility>
#include <vector>

#include "zorvane_common/url_masking.h"

namespace alert_feed {

namespace {

// Spelled out so that a failure reads as one at the return statements.
std::string failure(std::string text) {
  return text;
}

constexpr amqp_channel_t CHANNEL = 1;
// In bytes, 128 KiB. It limits a single frame, not a message: the library splits a longer body
// over several frames.
constexpr int FRAME_MAX = 131072;
// The library handles heartbeats only inside its own calls, so a long pause without publishing or
// polling can make the broker drop the connection.
constexpr int HEARTBEAT_SECONDS = 30;

// Copies the bytes, as they belong to the library and carry a length instead of a terminating NUL.
std::string bytes_text(amqp_bytes_t bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// Copies nothing: the result points into `text`, which must stay alive for the whole library call.
// The cast is there because amqp_bytes_t has only a mutable pointer.
amqp_bytes_t bytes_of(std::string_view text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

// Splits into whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500000 us.
timeval timeval_of(std::chrono::milliseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
}

// The text of an RPC reply that is not a success: the library's error, or the
// broker's reply code and text (which RabbitMQ starts with the code's name,
// e.g. "PRECONDITION_FAILED - inequivalent arg 'type' ...").
std::string reply_error_text(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "no error";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // The method id decides what `decoded` points to, so it must be checked before each cast.
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        return fmt::format("connection closed by the broker: {} {}", close->reply_code,
                           bytes_text(close->reply_text));
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        return fmt::format("channel closed by the broker: {} {}", close->reply_code,
                           bytes_text(close->reply_text));
      }
      return fmt::format("unexpected method 0x{:08x} from the broker", reply.reply.id);
  }
  return "unknown reply";
}

}  // namespace

// Holds everything that must survive a move of the publisher. `channel_open` and `logged_in`
// become true only after the broker has accepted that step, so a connect that fails halfway is
// taken down just as far as it got.
struct AmqpPublisher::State {
  amqp_connection_state_t connection = amqp_new_connection();
  bool logged_in = false;
  bool channel_open = false;
  bool connection_closed_by_broker = false;
  std::uint64_t published = 0;
  std::uint64_t acked = 0;
  std::uint64_t nacked = 0;

  // Goes from the inside out: channel, connection, then the memory and socket. A part the broker
  // has already closed is skipped, since it would not answer another close.
  ~State() {
    if (connection == nullptr) return;
    if (channel_open) amqp_channel_close(connection, CHANNEL, AMQP_REPLY_SUCCESS);
    if (logged_in && !connection_closed_by_broker) {
      amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(connection);
  }

  // Checks the reply of the last RPC and answers a close from the broker, so
  // the connection ends in the protocol's order.
  Result<void> check(const char* what) {
    // Reads the outcome of the latest RPC on this connection, so it has to run straight after the
    // call that `what` describes, before another RPC replaces it.
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(connection);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return {};
    note_close(reply);
    return failure(fmt::format("{}: {}", what, reply_error_text(reply)));
  }

  // Answers the broker's close with the matching close-ok and updates the flags. Replies other
  // than a server exception, such as a timeout in the library, change nothing here.
  void note_close(const amqp_rpc_reply_t& reply) {
    if (reply.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION) return;
    if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t close_ok{};
      amqp_send_method(connection, CHANNEL, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
      channel_open = false;
    } else if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t close_ok{};
      // Connection methods travel on channel 0, not on the publishing channel. Closing the
      // connection ends its channel too, so both flags change.
      amqp_send_method(connection, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
      channel_open = false;
      connection_closed_by_broker = true;
    }
  }

  void settle(std::uint64_t delivery_tag, bool multiple, bool ack) {
    // Tags count from 1 in publishing order; `multiple` settles every tag
    // up to and including this one.
    const std::uint64_t settled = acked + nacked;
    std::uint64_t count = 0;
    if (multiple) {
      // With 3 tags settled, a multiple confirm for tag 7 adds 4. If tag 7 comes again, 7 settled
      // tags make it add 0; the comparison also keeps the unsigned subtraction from wrapping.
      count = delivery_tag > settled ? delivery_tag - settled : 0;
    } else {
      count = delivery_tag > settled ? 1 : 0;
    }
    (ack ? acked : nacked) += count;
  }
};

AmqpPublisher::AmqpPublisher(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The special members are defined here because destroying the unique_ptr needs the complete State
// type. A moved-from publisher has no State, so it may only be destroyed or assigned to.
AmqpPublisher::AmqpPublisher(AmqpPublisher&&) noexcept = default;
AmqpPublisher& AmqpPublisher::operator=(AmqpPublisher&&) noexcept = default;
AmqpPublisher::~AmqpPublisher() = default;

std::uint64_t AmqpPublisher::published() const noexcept {
  return state_->published;
}
std::uint64_t AmqpPublisher::acked() const noexcept {
  return state_->acked;
}
std::uint64_t AmqpPublisher::nacked() const noexcept {
  return state_->nacked;
}

Result<AmqpPublisher> AmqpPublisher::connect(const std::string& url, std::chrono::seconds timeout) {
  // Masked before anything can fail; the error texts below use this copy and not `url`.
  const std::string shown_url = zorvane_common::mask_url_password(url);
  // amqp_parse_url decodes in place and points into the buffer.
  std::vector<char> buffer(url.begin(), url.end());
  // The parser expects a C string. The buffer must live until the login is done, because host,
  // user, password and vhost in `info` all point into it.
  buffer.push_back('\0');
  amqp_connection_info info{};
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
    return failure(fmt::format("invalid AMQP URL: {}", shown_url));
  }
  const char* vhost = info.vhost[0] == '\0' ? "/" : info.vhost;

  auto state = std::make_unique<State>();
  if (state->connection == nullptr) return failure("out of memory creating the AMQP connection");

  amqp_socket_t* socket = nullptr;
  if (info.ssl) {
    // Asio/OpenSSL may share the process; OpenSSL 3 initialises itself.
    amqp_set_initialize_ssl_library(0);
    // The connection owns the socket, here and in the plain TCP case, so destroying the State
    // releases it and the error returns need no cleanup.
    socket = amqp_ssl_socket_new(state->connection);
    if (socket != nullptr) {
      auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
      // Loads the system's trusted roots, without which peer verification would have nothing to
      // check the certificate against.
      SSL_CTX_set_default_verify_paths(context);
      amqp_ssl_socket_set_verify_peer(socket, 1);
      amqp_ssl_socket_set_verify_hostname(socket, 1);
    }
  } else {
    socket = amqp_tcp_socket_new(state->connection);
  }
  if (socket == nullptr) return failure("cannot create the AMQP socket");

  timeval open_timeout = timeval_of(timeout);
  if (const int status = amqp_socket_open_noblock(socket, info.host, info.port, &open_timeout);
      status != AMQP_STATUS_OK) {
    return failure(fmt::format("cannot connect to {}: {}", shown_url, amqp_error_string2(status)));
  }
  // The timeout applies to each step by itself: opening the socket, the login handshake, and then
  // every RPC. The whole connect can therefore take longer than `timeout`.
  timeval rpc_timeout = timeval_of(timeout);
  amqp_set_handshake_timeout(state->connection, &rpc_timeout);
  amqp_set_rpc_timeout(state->connection, &rpc_timeout);

  // The 0 after the vhost sets no limit of our own on the number of channels. Frame size and
  // heartbeat are proposals that the broker may lower.
  const amqp_rpc_reply_t login =
      amqp_login(state->connection, vhost, 0, FRAME_MAX, HEARTBEAT_SECONDS, AMQP_SASL_METHOD_PLAIN,
                 info.user, info.password);
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    state->note_close(login);
    state->connection_closed_by_broker = true;
    return failure(fmt::format("cannot log in to {}: {}", shown_url, reply_error_text(login)));
  }
  state->logged_in = true;

  amqp_channel_open(state->connection, CHANNEL);
  if (auto opened = state->check("cannot open a channel"); !opened) return opened.error();
  // Set before confirms are requested, so that the channel is closed properly if that request
  // fails.
  state->channel_open = true;

  // Has to come before the first publish: the broker numbers messages from 1 once confirms are on,
  // and settling relies on those tags matching the publishing order.
  amqp_confirm_select(state->connection, CHANNEL);
  if (auto confirms = state->check("cannot enable publisher confirms"); !confirms) {
    return confirms.error();
  }
  return AmqpPublisher(std::move(state));
}

Result<void> AmqpPublisher::declare_fanout_exchange(std::string_view exchange) {
  amqp_exchange_declare(
      state_->connection, CHANNEL, bytes_of(exchange), amqp_cstring_bytes("fanout"),
      /*passive=*/0, /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  // The formatted text is a temporary, but it lives until the end of this statement and so
  // outlasts the check.
  return state_->check(fmt::format("cannot declare fanout exchange {}", exchange).c_str());
}

// Success means the message was handed to the connection, not that the broker took it. Publishing
// to an exchange that does not exist also succeeds here; the broker then closes the channel, and a
// later poll reports that.
Result<void> AmqpPublisher::publish(std::string_view exchange, std::string_view body) {
  if (!state_->channel_open) return failure("the channel is closed");
  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  properties.content_type = amqp_cstring_bytes("application/json");
  // Asks the broker to store the message on disk, which takes effect in durable queues.
  properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
  const int status = amqp_basic_publish(state_->connection, CHANNEL, bytes_of(exchange),
                                        amqp_cstring_bytes(""), /*mandatory=*/0,
                                        /*immediate=*/0, &properties, bytes_of(body));
  if (status != AMQP_STATUS_OK) {
    return failure(fmt::format("publish failed: {}", amqp_error_string2(status)));
  }
  // Counted only after a successful send, so a failed one does not stay outstanding for a confirm
  // that will never come.
  ++state_->published;
  return {};
}

Result<void> AmqpPublisher::poll(std::chrono::milliseconds timeout) {
  bool waited = false;
  while (true) {
    // Wait only for the first frame; after it, take what is already there.
    timeval tv = timeval_of(waited ? std::chrono::milliseconds(0) : timeout);
    waited = true;
    amqp_frame_t frame{};
    const int status = amqp_simple_wait_frame_noblock(state_->connection, &frame, &tv);
    // Running out of frames is the normal way to finish, both when nothing came at all and when
    // everything waiting has been handled.
    if (status == AMQP_STATUS_TIMEOUT) return {};
    if (status != AMQP_STATUS_OK) {
      // Makes later publishes fail at once and keeps the destructor from closing the channel over
      // a broken connection.
      state_->channel_open = false;
      return failure(fmt::format("connection lost: {}", amqp_error_string2(status)));
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        const auto* ack = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
        state_->settle(ack->delivery_tag, ack->multiple != 0, true);
        break;
      }
      case AMQP_BASIC_NACK_METHOD: {
        const auto* nack = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
        state_->settle(nack->delivery_tag, nack->multiple != 0, false);
        break;
      }
      case AMQP_CHANNEL_CLOSE_METHOD:
      case AMQP_CONNECTION_CLOSE_METHOD: {
        // Wraps the frame as an RPC reply, so an unprompted close gets the same text and the same
        // close-ok as one that answers a request.
        amqp_rpc_reply_t reply{};
        reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
        reply.reply = frame.payload.method;
        const std::string text = reply_error_text(reply);
        state_->note_close(reply);
        return failure(text);
      }
      default:
        break;  // basic.return cannot happen: nothing is published mandatory
    }
  }
}

}  // namespace alert_feed
