/*
 * Runs the UTF-8 functions over fixed byte sequences and compares the results with expected
 * values. One table feeds the same input to decoding, validation and replacement, so their answers
 * are checked against each other's view of the same bytes. A second table encodes code points and
 * decodes the valid ones back, and the last test shortens a text at different byte limits. The
 * tests share only a constant replacement text and can run in any order.
 */
#include "zorvane_types_core/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvane_types_core::utf8 {
namespace {

// Held as a std::string so that the tables can join it to other text with +.
const std::string R(REPLACEMENT);

// One table for the whole module: what decode says about the first
// character, where first_invalid stops, and what append_replacing_invalid
// makes of the text.
TEST(Utf8, DecodesValidatesAndReplaces) {
  const struct {
    const char* name;
    // Some literals are split, as in "\x80" "a", because a hex escape swallows every hex digit
    // that follows it.
    std::string input;
    Status status;
    // Also counts the bytes of a broken sequence that one replacement covers. F0 9F 98 before C3
    // is a good start cut short, so it has length 3 and gives one replacement; ED A0 80 fails at
    // its second byte, so each byte is replaced alone.
    std::size_t length;
    char32_t code_point;  // of a valid first character
    // Zero means the very first byte is bad, while nullopt means the whole text is valid. In "ok
    // \xC3\x28" it is 3, the offset of C3.
    std::optional<std::size_t> first_invalid;
    std::string replaced;
  } cases[] = {
      {"ascii", "a", Status::Valid, 1, U'a', std::nullopt, "a"},
      {"nul", std::string("\0", 1), Status::Valid, 1, 0, std::nullopt, std::string("\0", 1)},
      {"two bytes", "\xC3\xA9!", Status::Valid, 2, U'\u00e9', std::nullopt, "\xC3\xA9!"},
      {"three bytes", "\xE2\x82\xAC", Status::Valid, 3, U'\u20ac', std::nullopt, "\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80", Status::Valid, 4, U'\U0001F600', std::nullopt,
       "\xF0\x9F\x98\x80"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", Status::Valid, 4, U'\U0010FFFF', std::nullopt,
       "\xF4\x8F\xBF\xBF"},
      {"c1 control is valid", "\xC2\x85", Status::Valid, 2, U'\u0085', std::nullopt, "\xC2\x85"},
      {"lone continuation",
       "\x80"
       "a",
       Status::Invalid, 1, 0, 0, R + "a"},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", Status::Invalid, 1, 0, 0, R + R + R + R},
      {"overlong slash", "\xC0\xAF", Status::Invalid, 1, 0, 0, R + R},
      {"overlong three-byte", "\xE0\x80\xAF", Status::Invalid, 1, 0, 0, R + R + R},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", Status::Invalid, 1, 0, 0, R + R + R + R},
      {"encoded surrogate", "\xED\xA0\x80", Status::Invalid, 1, 0, 0, R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", Status::Invalid, 1, 0, 0, R + R + R + R},
      {"truncated at end", "\xE2\x82", Status::Truncated, 2, 0, 0, R},
      {"truncated after valid text", "a\xE2\x82", Status::Valid, 1, U'a', 1, "a" + R},
      {"truncated before ascii",
       "\xE2\x82"
       "A",
       Status::Invalid, 2, 0, 0, R + "A"},
      {"truncated four-byte then valid", "\xF0\x9F\x98\xC3\xA9", Status::Invalid, 3, 0, 0,
       R + "\xC3\xA9"},
      {"invalid after valid text", "ok \xC3\x28", Status::Valid, 1, U'o', 3, "ok " + R + "("},
  };
  for (const auto& c : cases) {
    const Decoded decoded = decode(c.input);
    EXPECT_EQ(decoded.status, c.status) << c.name;
    EXPECT_EQ(decoded.length, c.length) << c.name;
    // The other rows carry a placeholder 0 as code point, which is not compared.
    if (c.status == Status::Valid) {
      EXPECT_EQ(decoded.code_point, c.code_point) << c.name;
    }
    EXPECT_EQ(first_invalid(c.input), c.first_invalid) << c.name;
    // Starting with "<" shows that the function appends and keeps what the string already held.
    std::string out = "<";
    append_replacing_invalid(out, c.input);
    EXPECT_EQ(out, "<" + c.replaced) << c.name;
  }
}

// The values sit on the edges between lengths: U+07FF is the last to fit two bytes and U+0800 the
// first to need three.
TEST(Utf8, EncodesScalarValuesAndReplacesTheRest) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'A', "A"},
      {U'\u00e9', "\xC3\xA9"},
      {U'\u07ff', "\xDF\xBF"},
      {U'\u0800', "\xE0\xA0\x80"},
      {U'\uffff', "\xEF\xBF\xBF"},
      {U'\U00010000', "\xF0\x90\x80\x80"},
      {U'\U0010FFFF', "\xF4\x8F\xBF\xBF"},
      {char32_t{0xD800}, R},    // surrogate
      {char32_t{0x110000}, R},  // beyond U+10FFFF
  };
  for (const auto& [c, expected] : cases) {
    EXPECT_EQ(encoded(c), expected) << static_cast<std::uint32_t>(c);
    // Rows that expect the replacement are left out, since decoding it cannot give back the
    // surrogate or out-of-range value.
    if (expected != R) {
      const Decoded back = decode(expected);
      EXPECT_EQ(back.status, Status::Valid);
      EXPECT_EQ(back.code_point, c);
    }
  }
}

// The text is 2 + 3 = 5 bytes long. Limits 4 and 3 fall inside the last character, so the cut
// moves back to 2, and a limit beyond the end returns everything.
TEST(Utf8, CutsOnlyBetweenCharacters) {
  const std::string euro = "ab\xE2\x82\xAC";
  EXPECT_EQ(cut(euro, 10), euro);
  EXPECT_EQ(cut(euro, 5), euro);
  EXPECT_EQ(cut(euro, 4), "ab");
  EXPECT_EQ(cut(euro, 3), "ab");
  EXPECT_EQ(cut(euro, 2), "ab");
  EXPECT_EQ(cut(euro, 0), "");
}

}  // namespace
}  // namespace zorvane_types_core::utf8
