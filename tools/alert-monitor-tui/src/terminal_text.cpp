#include "alert_monitor_tui/terminal_text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "zorvane_types_core/utf8.h"

namespace alert_monitor_tui::terminal_text {
namespace {

namespace utf8 = zorvane_types_core::utf8;

constexpr std::uint64_t ONES = ~std::uint64_t{0} / 255;  // 0x0101...01
constexpr std::uint64_t HIGH_BITS = ONES * 0x80;

// Word-at-a-time range test: true when some byte of `w` is below 0x20 or
// above 0x7E. Both halves are exact tests for the existence of such a byte.
constexpr bool has_unprintable_byte(std::uint64_t w) noexcept {
  const std::uint64_t below_space = (w - ONES * 0x20) & ~w & HIGH_BITS;
  const std::uint64_t above_tilde = ((w + ONES * (127 - 0x7E)) | w) & HIGH_BITS;
  return (below_space | above_tilde) != 0;
}

constexpr bool is_printable_ascii_byte(unsigned char b) noexcept {
  return static_cast<unsigned char>(b - 0x20) < 0x5F;
}

// True for a non-ASCII scalar value that a terminal does not simply draw:
// controls, format characters (bidirectional controls among them), line and
// paragraph separators, unassigned code points and surrogates.
bool is_undrawn(char32_t c) noexcept {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

// Decodes the scalar value that starts at text[i] of safe text and moves
// `i` past it.
char32_t decode_at(std::string_view text, std::size_t& i) noexcept {
  const utf8::Decoded decoded = utf8::decode(text.substr(i));
  i += decoded.length;
  return decoded.code_point;
}

// Length of the leading run of printable ASCII bytes.
std::size_t printable_prefix_length(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if (has_unprintable_byte(w)) break;
  }
  while (i < n && is_printable_ascii_byte(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

}  // namespace

bool is_printable_ascii(std::string_view text) noexcept {
  return printable_prefix_length(text) == text.size();
}

void append_sanitized(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t clean = printable_prefix_length(text.substr(i));
    out.append(text.data() + i, clean);
    i += clean;
    if (i >= n) break;

    const unsigned char lead = s[i];
    if (lead < 0x80) {  // C0 control or DEL
      out.append(REPLACEMENT);
      ++i;
      continue;
    }

    // An invalid or truncated piece becomes one U+FFFD (maximal subparts);
    // the byte that broke a sequence is examined afresh.
    const utf8::Decoded decoded = utf8::decode(text.substr(i));
    if (decoded.status != utf8::Status::Valid || is_undrawn(decoded.code_point)) {
      out.append(REPLACEMENT);
    } else {
      out.append(text.data() + i, decoded.length);
    }
    i += decoded.length;
  }
}

std::string sanitized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_sanitized(out, text);
  return out;
}

std::string_view safe_view(std::string_view text, std::string& scratch) {
  if (is_printable_ascii(text)) return text;
  scratch.clear();
  append_sanitized(scratch, text);
  return scratch;
}

int scalar_cells(char32_t c) noexcept {
  if (c < 0x80) return 1;  // printable ASCII; a control is never drawn
  const int cells = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return cells < 0 ? 1 : cells;
}

std::size_t cell_width(std::string_view text) noexcept {
  std::size_t cells = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t clean = printable_prefix_length(text.substr(i));
    cells += clean;
    i += clean;
    if (i < text.size()) cells += static_cast<std::size_t>(scalar_cells(decode_at(text, i)));
  }
  return cells;
}

CellPrefix cell_prefix(std::string_view text, std::size_t cells) noexcept {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of printable ASCII, one cell per byte.
    const std::size_t clean = std::min(printable_prefix_length(text.substr(i)), cells - used);
    used += clean;
    i += clean;
    if (i >= text.size()) break;
    std::size_t next = i;
    const auto width = static_cast<std::size_t>(scalar_cells(decode_at(text, next)));
    if (width > cells - used) break;  // also an ASCII byte once the cells are used up
    used += width;
    i = next;
  }
  return {text.substr(0, i), used};
}

std::size_t encode_safe_scalar(char32_t c, char out[4]) noexcept {
  const bool control = c < 0x20 || c == 0x7F;
  if (control || c > 0x10FFFF || (c >= 0x80 && is_undrawn(c))) {
    std::memcpy(out, REPLACEMENT.data(), REPLACEMENT.size());
    return REPLACEMENT.size();
  }
  return utf8::encode(c, out);
}

void append_safe_scalar(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, encode_safe_scalar(c, bytes));
}

}  // namespace alert_monitor_tui::terminal_text
