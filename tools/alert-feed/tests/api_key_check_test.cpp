/*
 * Tests the path a request's key takes: the target's query is split, names and values are
 * percent-decoded, and the decoded value is compared with the expected key. The parts are tested
 * one by one first, then request_has_api_key is tested on whole targets. No state is shared
 * between the tests.
 */
#include "api_key_check.h"

#include <gtest/gtest.h>

namespace alert_feed {
namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsPlus) {
  EXPECT_EQ(percent_decode("a%2Bb%2fc+d"), "a+b/c+d");
  // The explicit length 2 keeps the NUL byte; built from the bare literal, the expected string
  // would end before it and be empty.
  EXPECT_EQ(percent_decode("%00x"), std::string("\0x", 2));
  EXPECT_EQ(percent_decode(""), "");
  for (const char* bad : {"%", "%4", "abc%", "%zz", "%4g"}) {
    EXPECT_FALSE(percent_decode(bad)) << bad;
  }
}

TEST(QueryParameter, FindsTheDecodedValue) {
  struct Case {
    const char* target;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/api/ws/alerts?api_key=s3cret", "s3cret"},
      {"/api/ws/alerts?x=1&api_key=a%26b%3Dc&y=2", "a&b=c"},
      {"/?api_key=", ""},
      {"/?api_key", ""},
      {"/?api%5Fkey=k", "k"},  // the name may be encoded too
      {"/?api_key=k#fragment", "k"},
      {"/api/ws/alerts", std::nullopt},
      {"/?other=api_key", std::nullopt},
      {"/?api_key=a&api_key=a", std::nullopt},  // ambiguous: refused
      {"/?api_key=%zz", std::nullopt},
      {"/?xapi_key=k", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_parameter(c.target, "api_key"), c.expected) << c.target;
  }
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("key", "key"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("key", "kez"));
  EXPECT_FALSE(constant_time_equal("key", "ke"));
  EXPECT_FALSE(constant_time_equal("key", "key1"));
  EXPECT_FALSE(constant_time_equal("key", ""));
  EXPECT_FALSE(constant_time_equal("", "k"));
  // A shorter given text padded with what the comparison pads with.
  EXPECT_FALSE(constant_time_equal(std::string("k\0", 2), "k"));
}

TEST(RequestHasApiKey, AcceptsOnlyTheExactKey) {
  EXPECT_TRUE(request_has_api_key("/api/ws/alerts?api_key=p%40ss+w", "p@ss+w"));
  // Here %20 decodes to a space, giving "p@ss w", while the literal plus in the case above stays a
  // plus and matches.
  EXPECT_FALSE(request_has_api_key("/api/ws/alerts?api_key=p%40ss%20w", "p@ss+w"));
  EXPECT_FALSE(request_has_api_key("/api/ws/alerts", "p@ss+w"));
  EXPECT_FALSE(request_has_api_key("/api/ws/alerts?api_key=P%40SS+W", "p@ss+w"));
}

}  // namespace
}  // namespace alert_feed
