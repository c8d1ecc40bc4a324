/*
 * Makes untrusted text fit for two outputs: log or terminal lines, where control characters,
 * malformed UTF-8 and reordering marks become visible escapes, and JSON, where the text becomes a
 * quoted string literal. Both paths walk the bytes from left to right and decode one UTF-8
 * character at a time. The error report path splits its text at line breaks and passes each line
 * through the log path. No state is kept between calls.
 */
#include "alert_monitor_core/text_escape.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "zorvane_types_core/utf8.h"

namespace alert_monitor_core::text_escape {
namespace {

namespace utf8 = zorvane_types_core::utf8;

// The bidirectional embedding, override and isolate controls (U+202A to
// U+202E, U+2066 to U+2069) that a terminal may honour to reorder a line.
constexpr bool is_bidi_control(char32_t c) noexcept {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string for_log(std::string_view text, std::size_t max_bytes) {
  std::string out;
  // The extra 24 bytes leave room for the truncation note, which is added on top of the limit.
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
    } else if (const auto decoded = utf8::decode(text.substr(i));
               decoded.status != utf8::Status::Valid) {
      // Only one byte is consumed, so decoding resumes at the very next byte and a valid character
      // after a stray byte survives.
      piece = {escape, fmt::format_to_n(escape, sizeof escape, "\\x{:02x}", c).size};
    } else if (decoded.code_point >= 0x80 && decoded.code_point <= 0x9F) {
      // U+0080..U+009F: C1 controls (CSI among them).
      piece = {escape, fmt::format_to_n(escape, sizeof escape, "\\u{{{:02x}}}",
                                        static_cast<std::uint32_t>(decoded.code_point))
                           .size};
      // U+0080 to U+009F always take two bytes in UTF-8.
      consumed = 2;
    } else if (is_bidi_control(decoded.code_point)) {
      piece = {escape, fmt::format_to_n(escape, sizeof escape, "\\u{{{:x}}}",
                                        static_cast<std::uint32_t>(decoded.code_point))
                           .size};
      consumed = decoded.length;
    } else {
      piece = text.substr(i, decoded.length);
      consumed = decoded.length;
    }
    // An escape is never split: with a limit of 5, the bytes a, b, ESC, c give "ab... (4 bytes)",
    // since 2 + 4 exceeds 5. The count is that of the whole input.
    if (out.size() + piece.size() > max_bytes) {
      fmt::format_to(std::back_inserter(out), "... ({} bytes)", text.size());
      break;
    }
    out.append(piece);
    i += consumed;
  }
  return out;
}

// Error texts carry words of brokers, servers, configuration files and
// command lines, which must not reach the terminal as controls; their line
// breaks are the report's own.
void append_for_error_report(std::string& out, std::string_view text, std::string_view indent) {
  // The length limit applies to each line separately. The first line gets no indent, and a
  // trailing line break leaves a last line of indent alone.
  for (;;) {
    const std::size_t end = text.find('\n');
    out += for_log(text.substr(0, end));
    if (end == std::string_view::npos) break;
    out += '\n';
    out += indent;
    text.remove_prefix(end + 1);
  }
}

void append_for_json(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        default:
          if (c < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const auto decoded = utf8::decode(text.substr(i));
    if (decoded.status == utf8::Status::Valid) {
      out.append(text.substr(i, decoded.length));
    } else {
      out += utf8::REPLACEMENT;
    }
    // Malformed input also advances by the decoder's length, one replacement character per step.
    i += decoded.length;
  }
  out.push_back('"');
}

}  // namespace alert_monitor_core::text_escape
