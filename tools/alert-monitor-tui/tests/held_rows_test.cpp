#include "alert_monitor_tui/held_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace alert_monitor_tui::display {
namespace {

HeldRow row(const std::string& symbol) {
  alert_monitor_core::formatter::AlertRow r;
  r.symbol = symbol;
  r.own_texts();
  return r;
}

std::vector<std::string> symbols(const HeldRows& rows) {
  std::vector<std::string> out;
  for (const HeldRow& held : rows) out.emplace_back(held.row.symbol);
  return out;
}

// The ring keeps the newest `capacity` rows, newest first, through every
// turn of the ring, drops from the oldest end, and refills freed slots in
// order.
TEST(HeldRows, KeepsTheNewestRowsNewestFirstThroughEveryTurn) {
  HeldRows rows(3);
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(rows.push_front(row("A")));
  EXPECT_FALSE(rows.push_front(row("B")));
  EXPECT_FALSE(rows.push_front(row("C")));
  EXPECT_EQ(symbols(rows), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_TRUE(rows.push_front(row("D"))) << "full: the oldest gives way";
  EXPECT_TRUE(rows.push_front(row("E")));
  EXPECT_EQ(symbols(rows), (std::vector<std::string>{"E", "D", "C"}));
  EXPECT_EQ(rows.front().row.symbol, "E");
  EXPECT_EQ(rows[2].row.symbol, "C");

  rows.pop_back();
  EXPECT_EQ(symbols(rows), (std::vector<std::string>{"E", "D"}));
  EXPECT_FALSE(rows.push_front(row("F"))) << "a freed slot takes the next row";
  EXPECT_EQ(symbols(rows), (std::vector<std::string>{"F", "E", "D"}));
  EXPECT_TRUE(rows.push_front(row("G")));
  EXPECT_EQ(symbols(rows), (std::vector<std::string>{"G", "F", "E"}));

  rows.clear();
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(rows.push_front(row("H")));
  EXPECT_EQ(symbols(rows), (std::vector<std::string>{"H"}));
}

// Slots are made as rows first arrive; a ring that turned before it was
// full (pop_back) straightens when it grows, keeping the order.
TEST(HeldRows, GrowsInOrderAfterTurningBeforeItWasFull) {
  HeldRows rows(4);
  rows.push_front(row("A"));
  rows.push_front(row("B"));
  rows.pop_back();            // A goes; the oldest slot is now the second
  rows.push_front(row("C"));  // into A's old slot, after B round the ring
  rows.push_front(row("D"));  // every slot in use: a new one
  rows.push_front(row("E"));
  EXPECT_EQ(symbols(rows), (std::vector<std::string>{"E", "D", "C", "B"}));
  EXPECT_TRUE(rows.push_front(row("F")));
  EXPECT_EQ(symbols(rows), (std::vector<std::string>{"F", "E", "D", "C"}));
}

// A row put between others moves the older ones back, wherever the ring's
// turn stands; a full ring drops its oldest, or the new row when it would be
// the oldest.
TEST(HeldRows, InsertsBetweenRowsThroughEveryTurn) {
  struct Case {
    const char* name;
    std::vector<std::string> pushed;  // oldest first
    std::size_t capacity;
    std::size_t index;
    bool dropped;
    std::vector<std::string> expected;  // newest first
  };
  const std::vector<Case> cases = {
      {"in the middle, room left", {"A", "B", "C"}, 5, 1, false, {"C", "X", "B", "A"}},
      {"at the oldest end, room left", {"A", "B"}, 5, 2, false, {"B", "A", "X"}},
      {"at the front", {"A", "B"}, 5, 0, false, {"X", "B", "A"}},
      {"full ring turned: the oldest goes", {"A", "B", "C", "D", "E"}, 3, 2, true, {"E", "D", "X"}},
      {"full: older than all is dropped itself", {"A", "B", "C"}, 3, 3, true, {"C", "B", "A"}},
      {"full, second place", {"A", "B", "C", "D"}, 3, 1, true, {"D", "X", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRows rows(c.capacity);
    for (const auto& s : c.pushed) rows.push_front(row(s));
    EXPECT_EQ(rows.insert(c.index, row("X")), c.dropped);
    EXPECT_EQ(symbols(rows), c.expected);
    // The ring goes on as usual after an insertion.
    rows.push_front(row("N"));
    EXPECT_EQ(rows.front().row.symbol, "N");
    EXPECT_EQ(rows.size(), std::min(c.expected.size() + 1, c.capacity));
  }
}

TEST(HeldRows, CapacityZeroHoldsNothing) {
  HeldRows rows(0);
  EXPECT_TRUE(rows.push_front(row("A")));
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(symbols(rows), std::vector<std::string>{});
}

}  // namespace
}  // namespace alert_monitor_tui::display
