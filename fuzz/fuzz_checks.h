// Properties the fuzz targets check on the text they get back, and a small
// reader that splits a fuzz input into the values a target needs.
//
// A failed check aborts, which libFuzzer reports as a crash with the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

// Decodes the UTF-8 scalar at the start of `s`: its value and length, or
// length 0 when the bytes are not well-formed UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included).
struct Scalar {
  char32_t value = 0;
  std::size_t length = 0;
};

inline Scalar decode_scalar(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const auto tail = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF && tail(1)) {
    return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  }
  if (lead >= 0xE0 && lead <= 0xEF && tail(1) && tail(2)) {
    const char32_t c = ((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return {};
    return {c, 3};
  }
  if (lead >= 0xF0 && lead <= 0xF4 && tail(1) && tail(2) && tail(3)) {
    const char32_t c = ((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                       (byte(3) & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return {};
    return {c, 4};
  }
  return {};
}

inline bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Scalar scalar = decode_scalar(s.substr(i));
    if (scalar.length == 0) return false;
    i += scalar.length;
  }
  return true;
}

// C0 controls, DEL and C1 controls.
constexpr bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The bidirectional embedding, override and isolate controls, which can
// reorder what a terminal shows.
constexpr bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Valid UTF-8 without any control or bidi control: text that cannot move a
// terminal's cursor or reorder a line.
inline bool is_inert_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Scalar scalar = decode_scalar(s.substr(i));
    if (scalar.length == 0 || is_control(scalar.value) || is_bidi_control(scalar.value)) {
      return false;
    }
    i += scalar.length;
  }
  return true;
}

// Hands out the bytes of one fuzz input as the values a target needs; once
// the input is used up every value is zero or empty.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }

  template <class T>
  T value() {
    T out{};
    const std::size_t n = std::min(sizeof out, rest_.size());
    std::memcpy(&out, rest_.data(), n);
    rest_.remove_prefix(n);
    return out;
  }

  // The bytes up to the next NUL (dropped), or all that is left.
  std::string_view text() {
    const std::size_t end = rest_.find('\0');
    const std::string_view out = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return out;
  }

  std::string_view rest() {
    const std::string_view out = rest_;
    rest_ = {};
    return out;
  }

  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace fuzz
