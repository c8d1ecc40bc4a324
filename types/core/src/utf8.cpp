/*
 * Decodes, checks, repairs and encodes UTF-8. The two scanning functions step over ASCII bytes
 * themselves and hand any other byte to decode, whose length tells them how far to move on.
 * Encoding is separate and shares only the replacement text.
 */
#include "zorvane_types_core/utf8.h"

#include <cstring>

namespace zorvane_types_core::utf8 {

Decoded decode(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = s[0];
  if (lead < 0x80) return {Status::Valid, 1, lead};

  // The continuation count of each valid lead byte and the allowed range of
  // its first continuation byte; the narrower ranges exclude overlong forms
  // (after E0 and F0), surrogates (after ED) and values past U+10FFFF (after
  // F4).
  std::size_t need = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {  // a continuation byte, C0, C1 or F5..FF
    return {Status::Invalid, 1, 0};
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= text.size()) return {Status::Truncated, i, 0};
    // The offending byte is not counted, so the caller decodes it afresh: E2 82 41 gives Invalid
    // with length 2, and 41 is then read as 'A'.
    if (s[i] < lower || s[i] > upper) return {Status::Invalid, i, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (s[i] & 0x3F);
    // The narrowed range applies to the first continuation byte only; later ones may be anything
    // in 80..BF.
    lower = 0x80;
    upper = 0xBF;
  }
  return {Status::Valid, i, value};
}

std::optional<std::size_t> first_invalid(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(text.substr(i));
    // Truncated counts as invalid here, so an unfinished last character is reported at its lead
    // byte.
    if (d.status != Status::Valid) return i;
    i += d.length;
  }
  return std::nullopt;
}

void append_replacing_invalid(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // The valid run up to the next invalid piece is appended whole.
    const std::size_t start = i;
    Decoded d;
    while (i < text.size()) {
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        ++i;
        continue;
      }
      d = decode(text.substr(i));
      if (d.status != Status::Valid) break;
      i += d.length;
    }
    out.append(text.substr(start, i - start));
    // The inner loop stops short of the end only by its break, so d describes the bad piece here.
    // Its length is at least 1, so the scan always advances.
    if (i < text.size()) {
      out.append(REPLACEMENT);
      i += d.length;
    }
  }
}

std::size_t encode(char32_t c, char out[4]) noexcept {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    std::memcpy(out, REPLACEMENT.data(), REPLACEMENT.size());
    return REPLACEMENT.size();
  }
  // Testing the limits in ascending order picks the shortest form.
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

std::string encoded(char32_t c) {
  char bytes[4];
  // The array is uninitialised, but the string takes only as many bytes as encode reports written.
  return std::string(bytes, encode(c, bytes));
}

}  // namespace zorvane_types_core::utf8
