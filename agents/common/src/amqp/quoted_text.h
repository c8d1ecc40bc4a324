// A text from a URI quoted for an error text, whatever bytes it holds.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvane_common::amqp::detail {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
inline std::size_t utf8_sequence_length(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto tail = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// `text` in double quotes, escaped as {fmt}'s "{:?}" escapes it ("\n",
// "\x1b", "\"", non-printable characters), and each byte that is not part of
// well-formed UTF-8 as "\xNN": {fmt} itself stops the program on such bytes.
inline std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  std::size_t valid_from = 0;
  const auto flush_valid = [&](std::size_t end) {
    if (end > valid_from) {
      const std::string part = fmt::format("{:?}", text.substr(valid_from, end - valid_from));
      out.append(part, 1, part.size() - 2);
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text.substr(i));
    if (length > 0) {
      i += length;
      continue;
    }
    flush_valid(i);
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    valid_from = ++i;
  }
  flush_valid(text.size());
  out += '"';
  return out;
}

}  // namespace zorvane_common::amqp::detail
