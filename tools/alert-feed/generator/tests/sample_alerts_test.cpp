/*
 * Checks the sample alert generator by decoding its JSON text with the real type decoders and
 * comparing the result with what the index should give. The tests cover the mix of a large corpus,
 * repeatability for one seed, and news contexts for ordinary and awkward symbols. Each builds its
 * own generators from fixed seeds, so no state passes between tests and the count thresholds give
 * the same outcome on every run.
 */
#include "alert_feed/sample_alerts.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "zorvane_types_alerts/evaluated_alert.h"
#include "zorvane_types_news/news_context.h"

namespace {

using alert_feed::SampleAlerts;
using zorvane_types_alerts::EvaluatedAlert;

// Every generated alert decodes, and the corpus covers what the benchmarks
// and the demo rely on: all kinds, all tiers, 1 to 1.5 KB per message.
TEST(SampleAlerts, EveryAlertDecodesAndTheMixIsRealistic) {
  const SampleAlerts samples(7);
  std::array<int, 6> kinds{};
  std::array<int, 3> tiers{};
  int with_news = 0;
  const std::vector<std::string> corpus = samples.evaluated_alert_corpus(3000);
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const std::string& text = corpus[i];
    EXPECT_GE(text.size(), 1024u) << i;
    EXPECT_LE(text.size(), 1536u) << i;
    const auto alert = EvaluatedAlert::from_json_bytes(text);
    // This has to be an ASSERT, because the lines below dereference the alert.
    ASSERT_TRUE(alert.has_value()) << i << ": " << alert.error().message << "\n" << text;
    const auto& base = alert->enriched.alert;
    EXPECT_EQ(base.symbol, samples.symbol(i));
    // Kinds rotate with the index, so alert 8 must have type value 2. The details must hold
    // alternative 2 as well, which ties the order of the alternatives to the enum values.
    EXPECT_EQ(static_cast<std::size_t>(base.alert_type), i % 6);
    EXPECT_EQ(base.details.index(), i % 6);
    ++kinds[i % 6];
    ++tiers[static_cast<std::size_t>(alert->enriched.quality_tier)];
    if (alert->enriched.has_breaking_news.value_or(false)) ++with_news;
    EXPECT_TRUE(alert->enriched.company_name.has_value());
    EXPECT_TRUE(alert->enriched.float_shares.has_value());
    EXPECT_FALSE(alert->reasoning.empty());
  }
  // The rotation makes this exact: 3000 alerts over 6 kinds give 500 each. Tiers and news have
  // only lower bounds.
  for (int count : kinds) EXPECT_EQ(count, 500);
  for (int count : tiers) EXPECT_GT(count, 300);
  EXPECT_GT(with_news, 600);
}

TEST(SampleAlerts, MessagesDependOnlyOnSeedAndIndex) {
  const SampleAlerts a(42);
  const SampleAlerts b(42);
  EXPECT_EQ(a.evaluated_alert_json(123), b.evaluated_alert_json(123));
  // The last of five corpus entries equals the message made alone for index 4, so a corpus starts
  // at index 0 and its messages don't depend on earlier ones.
  EXPECT_EQ(a.evaluated_alert_corpus(5)[4], b.evaluated_alert_json(4));
  EXPECT_NE(a.evaluated_alert_json(123), SampleAlerts(43).evaluated_alert_json(123));
  EXPECT_NE(a.evaluated_alert_json(1), a.evaluated_alert_json(2));
  EXPECT_EQ(a.news_context_json("ABCD", 9), b.news_context_json("ABCD", 9));
}

TEST(SampleAlerts, NewsContextsDecodeForAnySymbol) {
  const SampleAlerts samples(1);
  int with_articles = 0;
  for (std::uint64_t i = 0; i < 200; ++i) {
    // Odd indexes use a symbol made of Q, a quote, a backslash and a newline, which decodes back
    // to the same text only if the generator escapes it.
    const std::string symbol = i % 2 == 0 ? std::string(samples.symbol(i)) : "Q\"\\\n";
    const std::string text = samples.news_context_json(symbol, i);
    const auto context = zorvane_types_news::NewsContext::from_json_bytes(text);
    ASSERT_TRUE(context.has_value()) << context.error().message << "\n" << text;
    EXPECT_EQ(context->symbol, symbol);
    // Articles imply the breaking news flag; the reverse is not checked.
    if (!context->articles.empty()) {
      ++with_articles;
      EXPECT_TRUE(context->has_breaking_news);
    }
  }
  EXPECT_GT(with_articles, 100);
}

}  // namespace
