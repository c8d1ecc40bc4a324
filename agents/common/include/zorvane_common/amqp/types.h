// Values shared by the AMQP bridge's handles: the client error, field tables
// and the options of the methods it sends.
#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane_common::amqp {

// A failure of the AMQP client, as text. A broker refusal reads
// "channel closed by server: 404 NOT_FOUND - no queue 'q' in vhost '/'": the
// reply code, its name and the broker's reply text (which RabbitMQ starts
// with the name itself; the name is not repeated then). Never contains a
// password.
//
// `reply_code` is the broker's AMQP reply code (404 NOT_FOUND, 406
// PRECONDITION_FAILED, 320 CONNECTION_FORCED, ...) when the failure comes from
// the broker closing the channel or the connection, including later calls
// refused because of that close; 0 when the failure is the client's own
// (socket error, heartbeat timeout, deadline, invalid argument). Decisions
// compare this code, never the text.
struct ClientError {
  std::string text;
  std::uint16_t reply_code = 0;
};

template <class T>
using Result = boost::system::result<T, ClientError>;

// Lets Result<T>::value() report an error by throwing; callers check results
// instead of calling value() on one that holds an error.
[[noreturn]] void throw_exception_from_error(const ClientError& e,
                                             const boost::source_location& location);

// A long string ('S').
struct LongString {
  std::string value;
};

// A timestamp ('T'): seconds since the Unix epoch.
struct Timestamp {
  std::uint64_t seconds = 0;
};

// The field values this program sends: long strings ('S'), signed 64-bit
// integers ('l'), booleans ('t') and timestamps ('T').
using FieldValue = std::variant<LongString, std::int64_t, bool, Timestamp>;

// An AMQP field table, in insertion order. (Not an aggregate on purpose: GCC 12
// destroys an aggregate temporary passed into a co_await expression twice.)
struct FieldTable {
  FieldTable() = default;

  std::vector<std::pair<std::string, FieldValue>> entries;

  FieldTable& insert(std::string key, FieldValue value) {
    entries.emplace_back(std::move(key), std::move(value));
    return *this;
  }
};

struct ExchangeDeclareOptions {
  bool passive = false;
  bool durable = false;
  bool auto_delete = false;
  bool internal = false;
};

struct QueueDeclareOptions {
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
};

// The broker's answer to queue.declare.
struct QueueDeclareOk {
  std::string queue;
  std::uint32_t message_count = 0;
  std::uint32_t consumer_count = 0;
};

struct QueueDeleteOptions {
  bool if_unused = false;
  bool if_empty = false;
};

struct BasicConsumeOptions {
  bool no_local = false;
  bool no_ack = false;
  bool exclusive = false;
  // Bodies larger than this are dropped unread (Delivery::body_refused); 0
  // for no limit.
  std::uint64_t max_body_bytes = 0;
};

// Connection and channel life cycles. Only `connected` and `open` count as
// usable; every other state is reported as not open.
enum class ConnectionState { Connecting, Connected, Closing, Closed, Error };
enum class ChannelState { Open, Closing, Closed };

const char* to_string(ConnectionState state) noexcept;
const char* to_string(ChannelState state) noexcept;

}  // namespace zorvane_common::amqp
