/*
 * Builds the error texts for JSON that cannot be decoded. The functions that refuse a value, a key
 * or a variant format one sentence and hand it to fail, which adds the place in the document,
 * stores the text in the caller's DecodeError and returns false, so that a reader can refuse and
 * leave in a single return statement. The last two functions concern the body as a whole, so they
 * take no path and return the DecodeError itself.
 */
#include "zorvane_types_json/errors.h"

#include <fmt/format.h>

#include <string>

#include "zorvane_types_core/message_limits.h"

namespace zorvane_types_json {
namespace {

// The JSON value as the texts name it: `string "abc"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::STRING:
      return fmt::format("string \"{}\"", std::string_view(value.get_string().value_unsafe()));
    case simdjson::dom::element_type::INT64:
      return fmt::format("integer `{}`", value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return fmt::format("integer `{}`", value.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: {
      // Always show that it was a floating-point number: 1000.0, not 1000.
      std::string text = fmt::format("{}", value.get_double().value_unsafe());
      // A text such as 1.5 or 1e+20 already shows its kind and stays as it is; the n does the same
      // for inf and nan, which must not become inf.0.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case simdjson::dom::element_type::BOOL:
      return fmt::format("boolean `{}`", value.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    case simdjson::dom::element_type::ARRAY:
      return "sequence";
    case simdjson::dom::element_type::OBJECT:
      return "map";
  }
  return "value";
}

bool fail(DecodeError& error, std::string message, const Path& at) {
  // At the root there is no place to name, and the text would end in an empty pair of backquotes.
  if (!at.is_root()) {
    message += " at `";
    message += at.to_string();
    message += '`';
  }
  error.message = std::move(message);
  return false;
}

}  // namespace

bool invalid_type(simdjson::dom::element value, std::string_view expected, const Path& at,
                  DecodeError& error) {
  return fail(error, fmt::format("invalid type: {}, expected {}", describe(value), expected), at);
}

bool invalid_value(simdjson::dom::element value, std::string_view expected, const Path& at,
                   DecodeError& error) {
  return fail(error, fmt::format("invalid value: {}, expected {}", describe(value), expected), at);
}

// The path is that of the object lacking the key, not of the key: missing field `headline` at
// `articles[2]`.
bool missing_field(std::string_view key, const Path& object, DecodeError& error) {
  return fail(error, fmt::format("missing field `{}`", key), object);
}

bool duplicate_field(std::string_view key, const Path& object, DecodeError& error) {
  return fail(error, fmt::format("duplicate field `{}`", key), object);
}

bool unknown_variant(std::string_view text, std::string_view expected, const Path& at,
                     DecodeError& error) {
  return fail(error, fmt::format("unknown variant `{}`, expected {}", text, expected), at);
}

DecodeError malformed_json(simdjson::error_code code) {
  return DecodeError{fmt::format("invalid JSON: {}", simdjson::error_message(code))};
}

DecodeError message_too_large(std::size_t size) {
  return DecodeError{fmt::format("message too large: {} bytes, the limit is {} bytes", size,
                                 zorvane_types_core::MAX_MESSAGE_BYTES)};
}

}  // namespace zorvane_types_json
