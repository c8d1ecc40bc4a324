// UTF-8: decoding one character, checking a text, replacing what is invalid.
//
// Every place that reads outside text (the configuration file, received
// messages, terminal input, texts written to a log, a JSON message or the
// screen) goes through these few calls, so that they all agree on what valid
// UTF-8 is: the shortest form of a Unicode scalar value. Overlong forms,
// encoded surrogates (U+D800..U+DFFF) and values past U+10FFFF are invalid.
//
// Invalid input is measured in maximal subparts, as the Unicode standard
// recommends: a lead byte and the continuation bytes that could still have
// completed it form one invalid piece; any other byte is a piece of its own.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane_types_core::utf8 {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// True for the bytes 0x80..0xBF, which never start a character.
constexpr bool is_continuation(unsigned char byte) noexcept {
  return (byte & 0xC0) == 0x80;
}

enum class Status {
  Valid,      // `length` bytes hold `code_point`
  Invalid,    // the first `length` bytes are one invalid piece
  Truncated,  // the text ends inside a character that was valid so far; it
              // holds `length` bytes of it
};

struct Decoded {
  Status status = Status::Invalid;
  std::size_t length = 0;   // 1 to 4 for non-empty input
  char32_t code_point = 0;  // only for Status::Valid
};

// Decodes the character at the start of `text`, which must not be empty.
Decoded decode(std::string_view text) noexcept;

// The offset of the first byte of `text` that does not belong to a valid
// character (a truncated character at the end included), or nullopt when the
// whole text is valid.
std::optional<std::size_t> first_invalid(std::string_view text) noexcept;

// Appends `text` to `out` with every invalid piece (see above) replaced by
// one U+FFFD; a valid text is appended unchanged.
void append_replacing_invalid(std::string& out, std::string_view text);

// Writes the UTF-8 form of `c` to out[0..4) and returns its length; a value
// that is not a scalar value (a surrogate, or past U+10FFFF) is written as
// U+FFFD.
std::size_t encode(char32_t c, char out[4]) noexcept;

// The UTF-8 form of `c` as a string (as encode).
std::string encoded(char32_t c);

// The longest prefix of valid `text` of at most `limit` bytes that ends on a
// character boundary.
constexpr std::string_view cut(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

}  // namespace zorvane_types_core::utf8
