// ZorvaneError: the error type of every broker operation.
//
// A tagged union of eleven variants. Eight carry a text; three wrap an error
// of another library (a JSON reader error, a TOML reader error, an operating
// system error) and report it as their underlying cause. Every failure that
// the broker library raises itself is a `RabbitMQError`.
//
// Thread safety: a value type; distinct objects may be used from any thread.
#pragma once

#include <fmt/format.h>

#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace zorvane_common::error {

// The wrapped errors of the three wrapping variants. Their display text is
// `message` (for `std::error_code`, its message and the code number).
struct JsonReaderError {
  std::string message;
};
struct TomlReaderError {
  std::string message;
};

// The eleven variants, in declaration order.
struct ConfigError {
  std::string message;
};
// `reply_code`: the broker's AMQP reply code of the client failure that this
// error wraps (see amqp::ClientError); 0 when there is none. Not part of the
// display or debug text.
struct RabbitMQError {
  std::string message;
  std::uint16_t reply_code = 0;
};
struct WebSocketError {
  std::string message;
};
struct SerializationError {
  JsonReaderError error;
};
struct TomlError {
  TomlReaderError error;
};
struct IoError {
  std::error_code error;
};
struct AsyncError {
  std::string message;
};
struct HealthCheckError {
  std::string message;
};
struct ProcessingError {
  std::string message;
};
struct ChannelError {
  std::string message;
};
struct Other {
  std::string message;
};

class ZorvaneError {
 public:
  using Variant =
      std::variant<ConfigError, RabbitMQError, WebSocketError, SerializationError, TomlError,
                   IoError, AsyncError, HealthCheckError, ProcessingError, ChannelError, Other>;

  // An empty ConfigError; result types need a default value.
  ZorvaneError() = default;
  // Implicit from any variant, so `return RabbitMQError{"..."};` works.
  template <class V>
  requires std::is_constructible_v<Variant, V&&> ZorvaneError(V&& v)
      : value_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& variant() const noexcept { return value_; }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

  // The display text, e.g. "RabbitMQ error: Failed to connect: ...".
  std::string message() const;
  // The debug form: the variant name and the debug form of its payload in
  // parentheses, e.g. RabbitMQError("Failed to connect: ...").
  std::string debug() const;
  // The display text of the wrapped error for the three wrapping variants;
  // nullopt for the text variants.
  std::optional<std::string> cause() const;
  // The broker's reply code carried by a RabbitMQError (404 for a missing
  // queue, 320 for a connection closed by the broker, ...); 0 when there is
  // none or the error is another variant.
  std::uint16_t reply_code() const noexcept;

 private:
  Variant value_;
};

template <class T>
using Result = boost::system::result<T, ZorvaneError>;

// Lets Result<T>::value() report an error by throwing; code of this project
// checks results instead of calling value() on one that holds an error.
[[noreturn]] void throw_exception_from_error(const ZorvaneError& e,
                                             const boost::source_location& location);

// The debug form of a text: in double quotes, with backslash, quote and
// control characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace zorvane_common::error

// "{}" formats the display text.
template <>
struct fmt::formatter<zorvane_common::error::ZorvaneError> : fmt::formatter<std::string> {
  template <class FormatContext>
  auto format(const zorvane_common::error::ZorvaneError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
