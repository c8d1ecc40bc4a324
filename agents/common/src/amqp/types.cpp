/*
 * Turns a client error into an exception, and connection, channel and consumer states into fixed
 * lowercase names.
 */
#include "zorvane_common/amqp/types.h"

#include <stdexcept>

#include "zorvane_common/amqp/consumer.h"

namespace zorvane_common::amqp {

// Boost finds this hook by argument-dependent lookup when value() is called on a result that holds
// a ClientError; only the text survives in the exception.
void throw_exception_from_error(const ClientError& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

const char* to_string(ConnectionState state) noexcept {
  switch (state) {
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Closing:
      return "closing";
    case ConnectionState::Closed:
      return "closed";
    case ConnectionState::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators, such as a bad cast; with no default label,
  // the compiler can warn about a forgotten one.
  return "unknown";
}

const char* to_string(ChannelState state) noexcept {
  switch (state) {
    case ChannelState::Open:
      return "open";
    case ChannelState::Closing:
      return "closing";
    case ChannelState::Closed:
      return "closed";
  }
  return "unknown";
}

const char* to_string(ConsumerEnd end) noexcept {
  switch (end) {
    case ConsumerEnd::Running:
      return "running";
    case ConsumerEnd::BrokerCancel:
      return "broker_cancel";
    case ConsumerEnd::Closed:
      return "closed";
    case ConsumerEnd::Failed:
      return "failed";
  }
  return "unknown";
}

}  // namespace zorvane_common::amqp
