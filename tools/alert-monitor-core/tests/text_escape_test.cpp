#include "alert_monitor_core/text_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace alert_monitor_core::text_escape {
namespace {

TEST(LogTextEscape, MakesControlsAndBadBytesVisible) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain {\"type\":\"Alert\"} \\n stays", "plain {\"type\":\"Alert\"} \\n stays"},
      {"line\nforged ERROR line", "line\\nforged ERROR line"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u{9b}31m"},
      {"rtl \xe2\x80\xae"
       "evil\xe2\x80\xac \xe2\x81\xa6"
       "iso\xe2\x81\xa9 \xe2\x80\x8f",
       "rtl \\u{202e}evil\\u{202c} \\u{2066}iso\\u{2069} \xe2\x80\x8f"},
      {"already \\x1b escaped", "already \\x1b escaped"},
      {"\xc2\xa0 nbsp and \xe2\x82\xac and \xf0\x9f\x98\x80",
       "\xc2\xa0 nbsp and \xe2\x82\xac and \xf0\x9f\x98\x80"},
      {"bad \xff \xc0\xaf \xed\xa0\x80 \xe2\x82",
       "bad \\xff \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(for_log(c.in), c.out);
}

// A quote is cut between two characters or escapes, never inside one, and
// says how long the whole text was.
TEST(LogTextEscape, CutsTheQuoteAtItsLimit) {
  const struct {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef... (7 bytes)"},
      {"ab\x1b", 5, "ab... (3 bytes)"},          // \x1b does not fit whole
      {"ab\xe2\x82\xac", 4, "ab... (5 bytes)"},  // nor does the euro sign
      {"ab\xe2\x82\xac", 5, "ab\xe2\x82\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(for_log(c.in, c.limit), c.out);

  // 16 MiB of control bytes would escape to 64 MiB: the default quote stays
  // near 1 KB.
  const std::string escaped = for_log(std::string(16 << 20, '\x01'));
  EXPECT_LE(escaped.size(), LOG_QUOTE_BYTES + 24);
  EXPECT_TRUE(escaped.ends_with("\\x01... (16777216 bytes)"))
      << escaped.substr(escaped.size() - 40);
}

// Each line is escaped on its own, the report's line breaks kept and the
// further lines indented.
TEST(ErrorReportEscape, EscapesEachLineAndKeepsTheBreaks) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"one line", "one line"},
      {"first\nsecond\x1b[2J", "first\n  > second\\x1b[2J"},
      {"cr\r\nend\n", "cr\\r\n  > end\n  > "},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "kept:";
    append_for_error_report(out, c.in, "  > ");
    EXPECT_EQ(out, "kept:" + c.out) << c.in;
  }
}

TEST(JsonEscape, QuotesEscapesAndReplacesBadBytes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"del\x7f \xe2\x82\xac", "\"del\x7f \xe2\x82\xac\""},
      {"bad \xff \xe2\x82", "\"bad \xef\xbf\xbd \xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_for_json(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace alert_monitor_core::text_escape
