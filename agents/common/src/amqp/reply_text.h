// Texts of the AMQP client: the library's bytes as text, and the texts of
// its failures.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane_common::amqp::detail {

// The name of an AMQP reply code ("NOT_FOUND" for 404); "UNKNOWN" for codes
// outside the protocol's list.
const char* reply_code_name(std::uint16_t code) noexcept;

// "{who} closed by server: {code} {reply text}" when the reply text starts with
// the code's name (as RabbitMQ's do), else "... {code} {name} - {reply text}".
std::string server_close_text(std::string_view who, std::uint16_t code,
                              std::string_view reply_text);

// The library's text for one of its status codes.
std::string library_error_text(int status);

// The bytes of a field the library decoded (a reply text, a consumer tag).
std::string to_text(amqp_bytes_t bytes);
// The same text written into `out`, reusing its buffer.
void assign_text(std::string& out, amqp_bytes_t bytes);

// "{strerror} (os error {error})" for an errno value.
std::string os_error_text(int error);

}  // namespace zorvane_common::amqp::detail
