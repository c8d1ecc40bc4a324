// The error texts of the JSON readers.
//
// Worded like serde-based readers ("missing field `x`", "invalid type: string
// \"abc\", expected u32"), so every decoder of the trading system reports
// alike, followed by where it happened: " at `details.previous_hod`". Each
// function stores the text in `error` and returns false, so that a reader can
// end with `return invalid_type(...)`.
//
// Texts taken from the message (strings, keys) are quoted as received.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string_view>

#include "zorvane_types_core/decode_error.h"
#include "zorvane_types_json/path.h"

namespace zorvane_types_json {

using zorvane_types_core::DecodeError;

// `value` has the wrong JSON type: "invalid type: null, expected f64 at `price`".
bool invalid_type(simdjson::dom::element value, std::string_view expected, const Path& at,
                  DecodeError& error);

// `value` has the right JSON type but not an allowed value:
// "invalid value: integer `-5`, expected u32 at `lookback_minutes`".
bool invalid_value(simdjson::dom::element value, std::string_view expected, const Path& at,
                   DecodeError& error);

// `object` lacks the required `key`: "missing field `type` at `details`".
bool missing_field(std::string_view key, const Path& object, DecodeError& error);

// `object` holds the known `key` twice: "duplicate field `symbol`".
bool duplicate_field(std::string_view key, const Path& object, DecodeError& error);

// A tag or enumeration text that names no variant:
// "unknown variant `x`, expected one of `A`, `B`, `C` at `quality_tier`".
// `expected` is worded by zorvane_types_core::expected_wire_names.
bool unknown_variant(std::string_view text, std::string_view expected, const Path& at,
                     DecodeError& error);

// The body is not one well-formed JSON document.
DecodeError malformed_json(simdjson::error_code code);

// The body is larger than MAX_MESSAGE_BYTES and was not read:
// "message too large: 5242880 bytes, the limit is 1048576 bytes".
DecodeError message_too_large(std::size_t size);

}  // namespace zorvane_types_json
