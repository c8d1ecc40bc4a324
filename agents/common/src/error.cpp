/*
 * Renders one error, held as a variant of kinds, in several ways: a prefixed sentence for people,
 * a quoted structural form for debugging, and the text of the underlying cause where there is one.
 * Each is a visit over the same value, with small helpers formatting system error codes and
 * escaping text. The hook at the end turns the sentence into an exception.
 */
#include "zorvane_common/error.h"

#include <stdexcept>

namespace zorvane_common::error {
namespace {

// Merges the lambdas into one callable, so that std::visit picks one by the type held. Without a
// generic lambda in the set, a kind left unhandled fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The number is added only for the system and generic categories, where it is an operating system
// or errno code: ENOENT on Linux gives "No such file or directory (os error 2)". Codes of other
// categories keep just their message.
std::string display(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

std::string debug_form(const std::error_code& ec) {
  return fmt::format("Os {{ code: {}, category: {}, message: {} }}", ec.value(),
                     debug_quote(ec.category().name()), debug_quote(ec.message()));
}

}  // namespace

// Wraps the text in double quotes and escapes quotes, backslashes and control characters, so the
// result stays on one line. Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the test for
    // being below 0x20; unsigned, it compares as 195.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string ZorvaneError::message() const {
  return std::visit(
      Overloaded{
          [](const ConfigError& e) { return "Configuration error: " + e.message; },
          [](const RabbitMQError& e) { return "RabbitMQ error: " + e.message; },
          [](const WebSocketError& e) { return "WebSocket error: " + e.message; },
          [](const SerializationError& e) { return "Serialization error: " + e.error.message; },
          [](const TomlError& e) { return "TOML parse error: " + e.error.message; },
          [](const IoError& e) { return "IO error: " + display(e.error); },
          [](const AsyncError& e) { return "Async error: " + e.message; },
          [](const HealthCheckError& e) { return "Health check failed: " + e.message; },
          [](const ProcessingError& e) { return "Message processing error: " + e.message; },
          [](const ChannelError& e) { return "Channel error: " + e.message; },
          [](const Other& e) { return "Unknown error: " + e.message; },
      },
      value_);
}

std::string ZorvaneError::debug() const {
  return std::visit(
      Overloaded{
          [](const ConfigError& e) { return "ConfigError(" + debug_quote(e.message) + ")"; },
          [](const RabbitMQError& e) { return "RabbitMQError(" + debug_quote(e.message) + ")"; },
          [](const WebSocketError& e) { return "WebSocketError(" + debug_quote(e.message) + ")"; },
          [](const SerializationError& e) {
            return "SerializationError(JsonReaderError { message: " + debug_quote(e.error.message) +
                   " })";
          },
          [](const TomlError& e) {
            return "TomlError(TomlReaderError { message: " + debug_quote(e.error.message) + " })";
          },
          [](const IoError& e) { return "IoError(" + debug_form(e.error) + ")"; },
          [](const AsyncError& e) { return "AsyncError(" + debug_quote(e.message) + ")"; },
          [](const HealthCheckError& e) {
            return "HealthCheckError(" + debug_quote(e.message) + ")";
          },
          [](const ProcessingError& e) {
            return "ProcessingError(" + debug_quote(e.message) + ")";
          },
          [](const ChannelError& e) { return "ChannelError(" + debug_quote(e.message) + ")"; },
          [](const Other& e) { return "Other(" + debug_quote(e.message) + ")"; },
      },
      value_);
}

// Only kinds that wrap another error have a cause. The generic lambda takes the rest, since
// overload resolution prefers an exact non-template match; a new wrapping kind would therefore
// give nullopt silently until it gets its own lambda.
std::optional<std::string> ZorvaneError::cause() const {
  return std::visit(
      Overloaded{
          [](const SerializationError& e) -> std::optional<std::string> { return e.error.message; },
          [](const TomlError& e) -> std::optional<std::string> { return e.error.message; },
          [](const IoError& e) -> std::optional<std::string> { return display(e.error); },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      value_);
}

// get_if yields null for another kind instead of throwing, which suits noexcept; those kinds
// report 0.
std::uint16_t ZorvaneError::reply_code() const noexcept {
  const auto* rabbitmq = std::get_if<RabbitMQError>(&value_);
  return rabbitmq == nullptr ? 0 : rabbitmq->reply_code;
}

// Called by Boost when value() is taken from a result holding this error; the kind survives only
// as the prefix in the text.
void throw_exception_from_error(const ZorvaneError& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

}  // namespace zorvane_common::error
