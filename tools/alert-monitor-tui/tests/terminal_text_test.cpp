/*
 * Pins down how text is made fit for a terminal: a quick test for printable ASCII, a sanitizer
 * that swaps unwanted characters for a replacement, a view that reuses clean input, and measuring
 * and cutting by terminal cells. Tables hold the chosen examples, while two tests sweep byte
 * values and random bytes for properties that a table cannot cover. The tests share only
 * constants, so they can run in any order.
 */
#include "alert_monitor_tui/terminal_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace alert_monitor_tui::terminal_text {
namespace {

// A std::string, so that + can join it to the bare literals in the tables below.
const std::string R(REPLACEMENT);

struct SanitizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

// What counts as one invalid UTF-8 piece is the shared module's table
// (types/tests/utf8_test.cpp); one case here shows the rule applies.
TEST(TerminalText, ReplacesControlsAndInvalidSequences) {
  // The case with a NUL passes its length, 7, because a string built from a bare literal would end
  // at the NUL. Some literals are split because \x takes every hex digit that follows: "\x9B2J"
  // would read 9B2 as one escape. The truncated sequence F0 9F 98 gives one replacement, not
  // three, and the C3 A9 after it survives.
  const SanitizeCase cases[] = {
      {"clean ascii", "AAPL Inc. ~!", "AAPL Inc. ~!"},
      {"empty", "", ""},
      {"escape sequence", "AB\x1b[2J", "AB" + R + "[2J"},
      {"cr lf tab nul", std::string("a\r\n\tb\0c", 7), "a" + R + R + R + "b" + R + "c"},
      {"del", "x\x7fy", "x" + R + "y"},
      {"c1 control (NEL)", "x\xC2\x85y", "x" + R + "y"},
      {"c1 control CSI",
       "\xC2\x9B"
       "2J",
       R + "2J"},
      {"no-break space kept",
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"latin, cjk, emoji kept", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",
       "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"truncated four-byte then valid", "\xF0\x9F\x98\xC3\xA9", R + "\xC3\xA9"},
      {"long clean run then control", "ABCDEFGHIJKLMNOP\x07", "ABCDEFGHIJKLMNOP" + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitized(c.input), c.expected) << c.name;
  }
}

// The word-at-a-time scan must find a bad byte at every position and of
// every value.
TEST(TerminalText, PrintableAsciiTestFindsEveryByteAtEveryPosition) {
  for (int value = 0; value < 256; ++value) {
    const bool printable = value >= 0x20 && value <= 0x7E;
    // Twenty is no multiple of eight, so a scan by eight-byte words also has to get the last four
    // bytes right.
    for (std::size_t position = 0; position < 20; ++position) {
      std::string text(20, 'x');
      text[position] = static_cast<char>(value);
      // ASSERT ends the test at the first wrong byte instead of reporting up to 256 * 20 = 5120
      // failures.
      ASSERT_EQ(is_printable_ascii(text), printable) << value << " at " << position;
    }
  }
}

// Whatever comes in, what goes out is valid UTF-8 without controls, and
// sanitising it again changes nothing.
TEST(TerminalText, OutputOfRandomBytesIsSafeAndStable) {
  // The fixed seed makes a failing round come up again on the next run.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string input(static_cast<std::size_t>(length(random)), '\0');
    for (char& c : input) c = static_cast<char>(byte(random));
    const std::string once = sanitized(input);
    ASSERT_EQ(sanitized(once), once);
    for (std::size_t i = 0; i < once.size(); ++i) {
      // Where char is signed, bytes from 0x80 up are negative and would wrongly count as below
      // 0x20.
      const auto b = static_cast<unsigned char>(once[i]);
      ASSERT_FALSE(b < 0x20 || b == 0x7F) << "control byte left in output";
      // C2 leads U+0080 to U+00BF, and a second byte below 0xA0 means a C1 control. If C2 came
      // last, once[i + 1] would be the string's terminating NUL, which fails the check too.
      if (b == 0xC2) {
        ASSERT_GE(static_cast<unsigned char>(once[i + 1]), 0xA0) << "C1 left in output";
      }
    }
  }
}

TEST(TerminalText, SafeViewUsesScratchOnlyWhenNeeded) {
  // The old content shows that scratch is overwritten, not appended to: "old" must not appear in
  // the second result.
  std::string scratch = "old";
  const std::string clean = "NVDA";
  // Comparing pointers proves that clean text comes back as a view of the input itself, so such a
  // view lives only as long as its input.
  EXPECT_EQ(safe_view(clean, scratch).data(), clean.data());
  EXPECT_EQ(safe_view("A\nB", scratch), "A" + R + "B");
}

// Characters that a terminal does not simply draw become U+FFFD, so that they
// can neither reorder a row nor take an unknown number of cells.
TEST(TerminalText, ReplacesFormatAndBidiControls) {
  // Each character gives one replacement whatever its encoded length: U+202A has three bytes but
  // yields a single R.
  const SanitizeCase cases[] = {
      {"bidi embeddings and overrides", "a\u202a\u202b\u202c\u202d\u202eb",
       "a" + R + R + R + R + R + "b"},
      {"bidi isolates", "\u2066\u2067\u2068\u2069", R + R + R + R},
      {"marks", "\u200e\u200f\u061c", R + R + R},
      {"zero-width space and joiners", "1\u200b2\u200c3\u200d4", "1" + R + "2" + R + "3" + R + "4"},
      {"byte order mark, soft hyphen", "\ufeffx\u00ady", R + "x" + R + "y"},
      {"line and paragraph separators", "\u2028\u2029", R + R},
      {"unassigned and noncharacters", "\u0378\uffff", R + R},
      {"combining marks and variation selectors kept", "e\u0301\ufe0f", "e\u0301\ufe0f"},
      {"private use kept", "\ue000", "\ue000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitized(c.input), c.expected) << c.name;
  }
}

TEST(TerminalText, MeasuresInTerminalCells) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"AAPL Inc.", 9},
      {"\u00e9t\u00e9", 3},         // precomposed accents
      {"e\u0301", 1},               // combining accent
      {"\u4e2d\u6587", 4},          // CJK
      {"\u30bd\u30cb\u30fc", 6},    // katakana
      {"\uff21\uff22", 4},          // fullwidth Latin
      {"\U0001F680\U0001F600", 4},  // emoji
      {"\uac00", 2},                // Hangul syllable
      {"a\ufe0f", 1},               // variation selector
      {R, 1},                       // what a control became
      {"\u2502\u2500", 2},          // box drawing
  };
  for (const auto& [text, cells] : cases) {
    EXPECT_EQ(cell_width(text), cells) << text;
  }
}

TEST(TerminalText, CutsAtCellsWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    std::size_t cells;
    std::string prefix;
    std::size_t used;
  };
  const std::string mixed = "a\u00e9\u65e5\U0001F600z";  // 1 + 1 + 2 + 2 + 1 cells
  const Case cases[] = {
      {mixed, 0, "", 0},
      {mixed, 2, "a\u00e9", 2},
      {mixed, 3, "a\u00e9", 2},  // the wide 日 would need a fourth cell
      {mixed, 4, "a\u00e9\u65e5", 4},
      {mixed, 5, "a\u00e9\u65e5", 4},
      {mixed, 7, mixed, 7},
      {mixed, 99, mixed, 7},
      {"abc", 2, "ab", 2},
      {"\u4e2d\u6587", 1, "", 0},
      {"e\u0301\u0302x", 1, "e\u0301\u0302", 1},  // marks stay with their letter
      {"ab\u0301", 2, "ab\u0301", 2},
  };
  for (const Case& c : cases) {
    const CellPrefix prefix = cell_prefix(c.text, c.cells);
    EXPECT_EQ(prefix.text, c.prefix) << c.text << " in " << c.cells;
    EXPECT_EQ(prefix.cells, c.used) << c.text << " in " << c.cells;
    EXPECT_EQ(cell_width(prefix.text), prefix.cells);
  }
}

TEST(TerminalText, EncodesSingleScalarsSafely) {
  // The surrogate and the value above 0x10FFFF are given as numbers because no character literal
  // may name them.
  const std::pair<char32_t, std::string> cases[] = {
      {U'H', "H"},
      {U'\u00E9', "\xC3\xA9"},
      {U'\u2502', "\xE2\x94\x82"},
      {U'\U0001F600', "\xF0\x9F\x98\x80"},
      {U'\x1b', R},
      {U'\x7f', R},
      {char32_t{0x85}, R},
      {char32_t{0xD800}, R},
      {char32_t{0x110000}, R},
      {char32_t{0x202E}, R},
      {char32_t{0x200B}, R},
      {U'\u4e2d', "\xE4\xB8\xAD"},
  };
  for (const auto& [scalar, expected] : cases) {
    std::string out;
    append_safe_scalar(out, scalar);
    // The cast prints the scalar as a number; since C++20 a char32_t cannot be streamed to a
    // narrow stream.
    EXPECT_EQ(out, expected) << static_cast<std::uint32_t>(scalar);
  }
}

}  // namespace
}  // namespace alert_monitor_tui::terminal_text
