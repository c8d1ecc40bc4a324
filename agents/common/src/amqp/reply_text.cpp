/*
 * Turns the numbers and byte fields that the AMQP library and the operating system report into
 * text for error messages. The functions share no state. server_close_text builds on
 * reply_code_name, using the code's name to decide whether the broker's reply text already carries
 * it, and the byte conversions copy, so their strings outlive the library's buffers.
 */
#include "reply_text.h"

#include <fmt/format.h>

#include <cstring>

namespace zorvane_common::amqp::detail {

const char* reply_code_name(std::uint16_t code) noexcept {
  switch (code) {
    case 200:
      return "REPLY_SUCCESS";
    case 311:
      return "CONTENT_TOO_LARGE";
    case 312:
      return "NO_ROUTE";
    case 313:
      return "NO_CONSUMERS";
    case 320:
      return "CONNECTION_FORCED";
    case 402:
      return "INVALID_PATH";
    case 403:
      return "ACCESS_REFUSED";
    case 404:
      return "NOT_FOUND";
    case 405:
      return "RESOURCE_LOCKED";
    case 406:
      return "PRECONDITION_FAILED";
    case 501:
      return "FRAME_ERROR";
    case 502:
      return "SYNTAX_ERROR";
    case 503:
      return "COMMAND_INVALID";
    case 504:
      return "CHANNEL_ERROR";
    case 505:
      return "UNEXPECTED_FRAME";
    case 506:
      return "RESOURCE_ERROR";
    case 530:
      return "NOT_ALLOWED";
    case 540:
      return "NOT_IMPLEMENTED";
    case 541:
      return "INTERNAL_ERROR";
    default:
      return "UNKNOWN";
  }
}

std::string server_close_text(std::string_view who, std::uint16_t code,
                              std::string_view reply_text) {
  const std::string_view name = reply_code_name(code);
  // substr stops at the end of the text, so a reply text shorter than the name simply compares
  // unequal. Code 320 with "bye" gives "320 CONNECTION_FORCED - bye"; a text that already starts
  // with "CONNECTION_FORCED" is appended as it is.
  if (reply_text.substr(0, name.size()) == name) {
    return fmt::format("{} closed by server: {} {}", who, code, reply_text);
  }
  if (reply_text.empty()) return fmt::format("{} closed by server: {} {}", who, code, name);
  return fmt::format("{} closed by server: {} {} - {}", who, code, name, reply_text);
}

std::string library_error_text(int status) {
  return amqp_error_string2(status);
}

std::string to_text(amqp_bytes_t bytes) {
  if (bytes.len == 0 || bytes.bytes == nullptr) return {};
  // The field has a length but no terminating zero, so the length must be passed along.
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

void assign_text(std::string& out, amqp_bytes_t bytes) {
  if (bytes.len == 0 || bytes.bytes == nullptr) {
    out.clear();
  } else {
    out.assign(static_cast<const char*>(bytes.bytes), bytes.len);
  }
}

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace zorvane_common::amqp::detail
