/*
 * Checks the decoding of news messages from JSON into NewsContext, comparing valid input by its
 * fields and broken input by its error text. Messages are derived from two constants, one article
 * and one context that embeds two of them, and pass through the local decode() helper, which calls
 * the owning decoder alone. Loops run the tables of accepted and rejected input; the last test
 * generates long article lists to show where keeping stops and checking goes on.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/json_test_message.h"
#include "zorvane_types_news/news_context.h"

namespace {

using namespace zorvane_types_news;
using zorvane_test::JsonMessage;

const JsonMessage ARTICLE{
    {"provider", R"("benzinga")"},           {"article_id", R"("a-1")"},
    {"headline", R"("Abcd wins contract")"}, {"article_time", R"("2024-03-01T14:20:00Z")"},
    {"matched_keywords", R"(["contract"])"},
};

// Must stay below ARTICLE: these constants are initialized in the order they are defined, and this
// one calls ARTICLE.json() while it is being built. The second article differs in id and headline,
// so a swapped or repeated element would be noticed.
const JsonMessage CONTEXT{
    {"symbol", R"("ABCD")"},
    {"timestamp", R"("2024-03-01T14:30:00Z")"},
    {"has_breaking_news", "true"},
    {"articles", "[" + ARTICLE.json() + "," +
                     ARTICLE.with("article_id", R"("a-2")").with("headline", R"("Second")").json() +
                     "]"},
    {"lookback_minutes", "60"},
    {"keywords", R"(["contract","fda"])"},
    {"news_sentiment", "0.4"},
};

zorvane_types_core::DecodeResult<NewsContext> decode(const std::string& body) {
  return NewsContext::from_json_bytes(body);
}

TEST(NewsContextJson, ReadsEveryField) {
  const auto result = decode(CONTEXT.json());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->symbol, "ABCD");
  EXPECT_EQ(result->timestamp,
            zorvane_types_core::UtcDateTime{std::chrono::seconds{1'709'303'400}});
  EXPECT_TRUE(result->has_breaking_news);
  // Fatal, since articles[0] and articles[1] are indexed below and would be out of bounds in a
  // shorter list.
  ASSERT_EQ(result->articles.size(), 2u);
  EXPECT_EQ(result->articles[0].provider, "benzinga");
  EXPECT_EQ(result->articles[0].article_id, "a-1");
  EXPECT_EQ(result->articles[0].headline, "Abcd wins contract");
  // 14:20:00Z is 600 seconds before the message's own time: 1'709'303'400 - 600 = 1'709'302'800.
  EXPECT_EQ(result->articles[0].article_time,
            zorvane_types_core::UtcDateTime{std::chrono::seconds{1'709'302'800}});
  EXPECT_EQ(result->articles[0].matched_keywords, std::vector<std::string>{"contract"});
  EXPECT_EQ(result->articles[1].headline, "Second");
  EXPECT_EQ(result->lookback_minutes, 60u);
  EXPECT_EQ(result->keywords, (std::vector<std::string>{"contract", "fda"}));
  // The f suffix matters: 0.4 has no exact binary form, and the float nearest to it differs from
  // the double, so comparing the stored float with a double literal would fail.
  EXPECT_EQ(result->news_sentiment, 0.4f);
}

TEST(NewsContextJson, AcceptedVariations) {
  const struct {
    const char* name;
    JsonMessage message;
  } cases[] = {
      {"no sentiment", CONTEXT.without("news_sentiment")},
      {"null sentiment", CONTEXT.with("news_sentiment", "null")},
      {"integer sentiment", CONTEXT.with("news_sentiment", "1")},
      {"no breaking news, empty lists",
       CONTEXT.with("has_breaking_news", "false").with("articles", "[]").with("keywords", "[]")},
      {"article with an extra key",
       CONTEXT.with("articles", "[" + ARTICLE.with("url", R"("x")").json() + "]")},
      {"largest lookback", CONTEXT.with("lookback_minutes", "4294967295")},
      {"unknown key", CONTEXT.with("source", R"({"a":[true]})")},
  };
  for (const auto& c : cases) {
    const auto result = decode(c.message.json());
    EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
  }
  EXPECT_FALSE(decode(CONTEXT.with("news_sentiment", "null").json())->news_sentiment.has_value());
}

TEST(NewsContextJson, RejectedVariations) {
  // The paths show how nesting is reported: a wrong value is named down to its element, as in
  // `articles[0].matched_keywords[0]`, while a missing or duplicate key names the object around
  // it, as in `articles[1]`. 60.0 is refused for lookback_minutes though it is whole, because the
  // decimal point makes it a floating point number.
  const struct {
    std::string body;
    const char* error;
  } cases[] = {
      {CONTEXT.without("keywords").json(), "missing field `keywords`"},
      {CONTEXT.with("keywords", "null").json(),
       "invalid type: null, expected a sequence at `keywords`"},
      {CONTEXT.with("articles", "null").json(),
       "invalid type: null, expected a sequence at `articles`"},
      {CONTEXT.with("has_breaking_news", "null").json(),
       "invalid type: null, expected a boolean at `has_breaking_news`"},
      {CONTEXT.plus("symbol", R"("EFGH")").json(), "duplicate field `symbol`"},
      {CONTEXT.with("lookback_minutes", "-5").json(),
       "invalid value: integer `-5`, expected u32 at `lookback_minutes`"},
      {CONTEXT.with("lookback_minutes", "2.5").json(),
       "invalid type: floating point `2.5`, expected u32 at `lookback_minutes`"},
      {CONTEXT.with("lookback_minutes", "60.0").json(),
       "invalid type: floating point `60.0`, expected u32 at `lookback_minutes`"},
      {CONTEXT.with("lookback_minutes", "4294967296").json(),
       "invalid value: integer `4294967296`, expected u32 at `lookback_minutes`"},
      {CONTEXT
           .with("articles",
                 "[" + ARTICLE.json() + "," + ARTICLE.without("article_id").json() + "]")
           .json(),
       "missing field `article_id` at `articles[1]`"},
      {CONTEXT.with("articles", "[" + ARTICLE.plus("headline", R"("x")").json() + "]").json(),
       "duplicate field `headline` at `articles[0]`"},
      {CONTEXT.with("articles", R"(["headline"])").json(),
       "invalid type: string \"headline\", expected struct NewsContextArticle at `articles[0]`"},
      {CONTEXT.with("articles", "[" + ARTICLE.with("article_time", R"("yesterday")").json() + "]")
           .json(),
       "invalid value: string \"yesterday\", expected an RFC 3339 date-time with offset at "
       "`articles[0].article_time`"},
      {CONTEXT.with("articles", "[" + ARTICLE.with("matched_keywords", "[null]").json() + "]")
           .json(),
       "invalid type: null, expected a string at `articles[0].matched_keywords[0]`"},
      {"[" + CONTEXT.json() + "]", "invalid type: sequence, expected struct NewsContext"},
      {CONTEXT.json() + "{}", "invalid JSON: "},
  };
  for (const auto& c : cases) {
    const auto result = decode(c.body);
    ASSERT_FALSE(result.has_value()) << c.body;
    // Compares as many characters as the entry gives, so "invalid JSON: " matches whatever detail
    // follows. Equality on the cut text prints both strings on a mismatch.
    EXPECT_EQ(result.error().message.substr(0, std::string_view(c.error).size()), c.error)
        << c.body;
  }
}

// Only the first 16 articles are kept; the others are still read, so a bad
// one fails the message.
TEST(NewsContextJson, KeepsTheFirstSixteenArticles) {
  // The closing bracket is left off so that the same text can be finished as it is or extended
  // with one more article further down.
  std::string articles = "[";
  for (int i = 0; i < 40; ++i) {
    articles += (i ? "," : "") + ARTICLE.with("article_id", fmt::format(R"("a-{}")", i)).json();
  }
  const auto result = decode(CONTEXT.with("articles", articles + "]").json());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(result->articles.size(), 16u);
  EXPECT_EQ(result->articles[15].article_id, "a-15");

  const auto bad = decode(
      CONTEXT.with("articles", articles + "," + ARTICLE.without("article_id").json() + "]").json());
  ASSERT_FALSE(bad.has_value());
  // The bad article is the 41st, well past the 16 that are kept, and its index counts articles as
  // read.
  EXPECT_EQ(bad.error().message, "missing field `article_id` at `articles[40]`");
}

}  // namespace
