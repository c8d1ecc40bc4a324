#include "zorvane_common/amqp/types.h"

#include <stdexcept>

#include "zorvane_common/amqp/consumer.h"

namespace zorvane_common::amqp {

void throw_exception_from_error(const ClientError& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

const char* to_string(ConnectionState state) noexcept {
  switch (state) {
    case ConnectionState::connecting:
      return "connecting";
    case ConnectionState::connected:
      return "connected";
    case ConnectionState::closing:
      return "closing";
    case ConnectionState::closed:
      return "closed";
    case ConnectionState::error:
      return "error";
  }
  return "unknown";
}

const char* to_string(ChannelState state) noexcept {
  switch (state) {
    case ChannelState::open:
      return "open";
    case ChannelState::closing:
      return "closing";
    case ChannelState::closed:
      return "closed";
  }
  return "unknown";
}

const char* to_string(ConsumerEnd end) noexcept {
  switch (end) {
    case ConsumerEnd::running:
      return "running";
    case ConsumerEnd::broker_cancel:
      return "broker_cancel";
    case ConsumerEnd::closed:
      return "closed";
    case ConsumerEnd::failed:
      return "failed";
  }
  return "unknown";
}

}  // namespace zorvane_common::amqp
