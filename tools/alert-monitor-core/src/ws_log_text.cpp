#include "alert_monitor_core/ws_log_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace alert_monitor_core::ws_consumer {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0
// when it is not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8_sequence_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const auto continuation = [&](std::size_t i) {
    return i < s.size() && (byte(i) & 0xC0) == 0x80;
  };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The bidirectional embedding, override and isolate controls (U+202A to
// U+202E, U+2066 to U+2069) that a terminal may honour to reorder a line, as
// the code point of the well-formed sequence `s`; 0 for anything else.
char32_t bidi_control(std::string_view s) {
  if (s.size() != 3 || static_cast<std::uint8_t>(s[0]) != 0xE2) return 0;
  const auto second = static_cast<std::uint8_t>(s[1]);
  const auto third = static_cast<std::uint8_t>(s[2]);
  if (second == 0x80 && third >= 0xAA && third <= 0xAE) return 0x2000 + (third - 0x80);
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 0x2040 + (third - 0x80);
  return 0;
}

}  // namespace

std::string escape_log_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 24);
  // Escapes are formatted here first, so that each piece is checked against
  // the limit whole.
  char escape[8];
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    std::string_view piece;
    std::size_t consumed = 1;
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n':
          piece = "\\n";
          break;
        case '\r':
          piece = "\\r";
          break;
        case '\t':
          piece = "\\t";
          break;
        default:
          piece = {escape, fmt::format_to_n(escape, sizeof escape, "\\x{:02x}", c).size};
      }
    } else if (const std::size_t length = utf8_sequence_length(text.substr(i)); length == 0) {
      piece = {escape, fmt::format_to_n(escape, sizeof escape, "\\x{:02x}", c).size};
    } else if (length == 2 && c == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F: C1 controls (CSI among them).
      piece = {escape, fmt::format_to_n(escape, sizeof escape, "\\u{{{:02x}}}",
                                        static_cast<std::uint8_t>(text[i + 1]))
                           .size};
      consumed = 2;
    } else if (const char32_t bidi = bidi_control(text.substr(i, length))) {
      piece = {escape, fmt::format_to_n(escape, sizeof escape, "\\u{{{:x}}}",
                                        static_cast<std::uint32_t>(bidi))
                           .size};
      consumed = length;
    } else {
      piece = text.substr(i, length);
      consumed = length;
    }
    if (out.size() + piece.size() > max_bytes) {
      fmt::format_to(std::back_inserter(out), "... ({} bytes)", text.size());
      break;
    }
    out.append(piece);
    i += consumed;
  }
  return out;
}

}  // namespace alert_monitor_core::ws_consumer
