// Checking the API key of a WebSocket upgrade request.
//
// Clients send the key as the query parameter `api_key` of the request
// target ("/api/ws/alerts?api_key=..."), percent-encoded like any query value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zorvane_common/percent_decode.h"

namespace alert_feed {

// Query components are percent-decoded as zorvane_common::percent_decode says.
using zorvane_common::percent_decode;

// The decoded value of the query parameter `name` in a request target.
// Returns nullopt when the parameter is missing, appears more than once
// (an ambiguous request is refused rather than guessed at), or is not
// validly percent-encoded. A parameter without '=' has the empty value.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

// Compares two secrets in time that depends only on the length of
// `expected`, never on where the texts first differ.
bool constant_time_equal(std::string_view expected, std::string_view given) noexcept;

// True when `target` carries `api_key` equal to `expected`.
bool request_has_api_key(std::string_view target, std::string_view expected);

}  // namespace alert_feed
