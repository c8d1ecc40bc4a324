#include "alert_monitor_tui/terminal_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace alert_monitor_tui::terminal_text {
namespace {

const std::string R(REPLACEMENT);

struct SanitizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(TerminalText, ReplacesControlsAndInvalidSequences) {
  const SanitizeCase cases[] = {
      {"clean ascii", "AAPL Inc. ~!", "AAPL Inc. ~!"},
      {"empty", "", ""},
      {"escape sequence", "AB\x1b[2J", "AB" + R + "[2J"},
      {"cr lf tab nul", std::string("a\r\n\tb\0c", 7), "a" + R + R + R + "b" + R + "c"},
      {"del", "x\x7fy", "x" + R + "y"},
      {"c1 control (NEL)", "x\xC2\x85y", "x" + R + "y"},
      {"c1 control CSI", "\xC2\x9B" "2J", R + "2J"},
      {"no-break space kept", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"latin, cjk, emoji kept", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"lone continuation", "\x80" "a", R + "a"},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", R + R + R + R},
      {"overlong slash", "\xC0\xAF", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"encoded surrogate", "\xED\xA0\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"truncated at end", "a\xE2\x82", "a" + R},
      {"truncated before ascii", "\xE2\x82" "A", R + "A"},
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
    for (std::size_t position = 0; position < 20; ++position) {
      std::string text(20, 'x');
      text[position] = static_cast<char>(value);
      ASSERT_EQ(is_printable_ascii(text), printable) << value << " at " << position;
    }
  }
}

// Whatever comes in, what goes out is valid UTF-8 without controls, and
// sanitising it again changes nothing.
TEST(TerminalText, OutputOfRandomBytesIsSafeAndStable) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string input(static_cast<std::size_t>(length(random)), '\0');
    for (char& c : input) c = static_cast<char>(byte(random));
    const std::string once = sanitized(input);
    ASSERT_EQ(sanitized(once), once);
    for (std::size_t i = 0; i < once.size(); ++i) {
      const auto b = static_cast<unsigned char>(once[i]);
      ASSERT_FALSE(b < 0x20 || b == 0x7F) << "control byte left in output";
      if (b == 0xC2) {
        ASSERT_GE(static_cast<unsigned char>(once[i + 1]), 0xA0) << "C1 left in output";
      }
    }
  }
}

TEST(TerminalText, SafeViewUsesScratchOnlyWhenNeeded) {
  std::string scratch = "old";
  const std::string clean = "NVDA";
  EXPECT_EQ(safe_view(clean, scratch).data(), clean.data());
  EXPECT_EQ(safe_view("A\nB", scratch), "A" + R + "B");
}

TEST(TerminalText, CountsAndCutsByScalarValues) {
  const std::string text = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z";  // a é 日 😀 z
  EXPECT_EQ(scalar_count(text), 5u);
  EXPECT_EQ(scalar_prefix(text, 0), "");
  EXPECT_EQ(scalar_prefix(text, 2), "a\xC3\xA9");
  EXPECT_EQ(scalar_prefix(text, 4), "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80");
  EXPECT_EQ(scalar_prefix(text, 5), text);
  EXPECT_EQ(scalar_prefix(text, 99), text);
}

TEST(TerminalText, EncodesSingleScalarsSafely) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'H', "H"},          {U'\u00E9', "\xC3\xA9"}, {U'\u2502', "\xE2\x94\x82"},
      {U'\U0001F600', "\xF0\x9F\x98\x80"},           {U'\x1b', R},
      {U'\x7f', R},         {char32_t{0x85}, R},     {char32_t{0xD800}, R},
      {char32_t{0x110000}, R},
  };
  for (const auto& [scalar, expected] : cases) {
    std::string out;
    append_safe_scalar(out, scalar);
    EXPECT_EQ(out, expected) << static_cast<std::uint32_t>(scalar);
  }
}

}  // namespace
}  // namespace alert_monitor_tui::terminal_text
