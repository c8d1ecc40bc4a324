// Terminal-safe text: what outside text becomes before the display draws it.
//
// Alert texts come from other services and may hold control characters or
// bytes that are not UTF-8. Drawn raw, an ESC or CR would let a feed move the
// cursor or recolour the screen, and a broken sequence would throw off the
// column count. Before text is measured or drawn, every C0 control
// (U+0000..U+001F), DEL (U+007F), C1 control (U+0080..U+009F) and every
// invalid UTF-8 sequence becomes U+FFFD. Invalid input is replaced by maximal
// subparts (one U+FFFD per bad lead byte or per truncated sequence, as the
// Unicode standard recommends and browsers do); overlong forms and encoded
// surrogates are invalid.
//
// Widths and cuts count Unicode scalar values, one column each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace alert_monitor_tui::terminal_text {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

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

// Number of scalar values in valid UTF-8 `text` (safe text is valid).
std::size_t scalar_count(std::string_view text) noexcept;

// The longest prefix of valid UTF-8 `text` that holds at most `count` scalar
// values; never splits a scalar value.
std::string_view scalar_prefix(std::string_view text, std::size_t count) noexcept;

// Writes the UTF-8 form of `c` to out[0..4) and returns its length in bytes;
// U+FFFD when `c` is a control character as above, a surrogate or beyond
// U+10FFFF.
std::size_t encode_safe_scalar(char32_t c, char out[4]) noexcept;

// Appends what encode_safe_scalar writes.
void append_safe_scalar(std::string& out, char32_t c);

}  // namespace alert_monitor_tui::terminal_text
