// Terminal-safe text: what outside text becomes before the display draws it,
// and how many terminal cells it takes.
//
// Alert texts come from other services and may hold control characters or
// bytes that are not UTF-8. Drawn raw, an ESC or CR would let a feed move the
// cursor or recolour the screen, a bidirectional override would let it reorder
// the prices of a row, and a broken sequence would throw off the column count.
// Before text is measured or drawn, every character that a terminal does not
// simply draw becomes U+FFFD:
//   - C0 controls (U+0000..U+001F), DEL (U+007F) and C1 controls
//     (U+0080..U+009F);
//   - format characters (general category Cf: the bidirectional embeddings,
//     overrides and isolates U+202A..U+202E and U+2066..U+2069, the marks
//     U+200E/U+200F, zero-width space and joiners, the byte order mark, the
//     soft hyphen, ...), the line and paragraph separators U+2028/U+2029, and
//     unassigned code points, whose width no terminal agrees on;
//   - every invalid UTF-8 piece, as zorvane_types_core/utf8.h measures them
//     (maximal subparts: one U+FFFD per bad lead byte or per truncated
//     sequence, as the Unicode standard recommends and browsers do); overlong
//     forms and encoded surrogates are invalid.
//
// Widths and cuts count terminal cells, per scalar value, from the Unicode
// character database (utf8proc): East Asian wide and fullwidth characters and
// most emoji take 2 cells, combining marks 0, everything else 1. Grapheme
// clusters are not formed: each scalar value counts on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zorvane_types_core/utf8.h"

namespace alert_monitor_tui::terminal_text {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view REPLACEMENT = zorvane_types_core::utf8::REPLACEMENT;

// True when every byte is printable ASCII (0x20..0x7E): such text is already
// safe and its width is its length. This is the fast path.
bool is_printable_ascii(std::string_view text) noexcept;

// Appends the safe form of `text` to `out`.
void append_sanitized(std::string& out, std::string_view text);

// The safe form of `text` as a new string.
std::string sanitized(std::string_view text);

// Returns `text` itself when it is printable ASCII; otherwise writes its safe
// form into `scratch` and returns a view of it. The view lives as long as
// both `text` and `scratch` are unchanged.
std::string_view safe_view(std::string_view text, std::string& scratch);

// Cells that the scalar value `c` takes on a terminal: 0, 1 or 2. Meant for
// the characters that safe text holds.
int scalar_cells(char32_t c) noexcept;

// Cells that safe `text` takes on a terminal.
std::size_t cell_width(std::string_view text) noexcept;

// A prefix of a text and the cells it takes.
struct CellPrefix {
  std::string_view text;
  std::size_t cells = 0;
};

// The longest prefix of safe `text` that takes at most `cells` cells. It
// never splits a scalar value and never keeps half of a wide character: a wide
// character that needs one cell more than is left is left out whole, so the
// prefix may take one cell less than asked. The zero-width characters that
// follow its last character (combining marks) stay with it.
CellPrefix cell_prefix(std::string_view text, std::size_t cells) noexcept;

// Writes the UTF-8 form of `c` to out[0..4) and returns its length in bytes;
// U+FFFD when `c` is a character that is not drawn (see above), a surrogate or
// beyond U+10FFFF.
std::size_t encode_safe_scalar(char32_t c, char out[4]) noexcept;

// Appends what encode_safe_scalar writes.
void append_safe_scalar(std::string& out, char32_t c);

}  // namespace alert_monitor_tui::terminal_text
