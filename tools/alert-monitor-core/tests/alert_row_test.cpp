#include "alert_monitor_core/alert_row.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace {

using alert_monitor_core::formatter::AlertRow;
using alert_monitor_core::formatter::TextList;

// A row whose texts live in strings that go away with the returned holder:
// only a row that owns its texts survives them (AddressSanitizer reports a
// view left behind).
struct Sources {
  std::string symbol = "NVDA";
  std::string headline = std::string(200, 'h');
  std::string reason = "Breaks the high of the day on twice the volume";
  TextList reasoning{reason, symbol};
};

AlertRow row_from(const Sources& sources) {
  AlertRow row;
  row.symbol = sources.symbol;
  row.news_headline = sources.headline;
  row.reasoning = sources.reasoning;
  row.own_texts();
  return row;
}

void expect_texts(const AlertRow& row) {
  EXPECT_EQ(row.symbol, "NVDA");
  EXPECT_EQ(row.news_headline, std::string(200, 'h'));
  EXPECT_EQ(row.reasoning, (TextList{"Breaks the high of the day on twice the volume", "NVDA"}));
}

TEST(AlertRow, OwnsItsTextsThroughCopiesAndMoves) {
  auto sources = std::make_unique<Sources>();
  AlertRow row = row_from(*sources);
  sources.reset();
  expect_texts(row);
  // The texts, and the list's two views.
  EXPECT_EQ(row.owned_text_bytes(), 4u + 200u + 46u + 4u + 2 * sizeof(std::string_view));

  auto original = std::make_unique<AlertRow>(row);
  AlertRow copy(*original);
  AlertRow assigned;
  assigned = *original;
  AlertRow moved(std::move(*original));
  original.reset();
  for (const AlertRow* each : {&row, &copy, &assigned, &moved}) expect_texts(*each);
}

TEST(AlertRow, EmptiedTextsAreReleasedByOwningAgain) {
  const Sources sources;
  AlertRow row = row_from(sources);
  row.news_headline.reset();
  row.reasoning = {};
  row.own_texts();
  EXPECT_EQ(row.symbol, "NVDA");
  EXPECT_EQ(row.owned_text_bytes(), 4u);

  row.symbol = {};
  row.own_texts();
  EXPECT_EQ(row.owned_text_bytes(), 0u);
  EXPECT_TRUE(row.symbol.empty());
}

}  // namespace
