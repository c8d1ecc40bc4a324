#include "alert_monitor_tui/box_locator.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace alert_monitor_tui::display {
namespace {

// One step of a conversation with the terminal.
struct Step {
  enum Kind { AskAfterFrame, AskToLocate, Answer, GiveUp } kind;
  CursorSpot spot{};
  std::optional<std::uint64_t> rows = 40;
};

Step frame(std::optional<std::uint64_t> rows = 40) {
  return {Step::AskAfterFrame, {}, rows};
}
Step locate() {
  return {Step::AskToLocate};
}
Step answer(std::uint32_t row, std::uint32_t column = 1, std::optional<std::uint64_t> rows = 40) {
  return {Step::Answer, {row, column}, rows};
}
Step give_up() {
  return {Step::GiveUp};
}

// The placements decided along the way.
std::vector<Placement> run(const std::vector<Step>& steps, BoxLocator& locator) {
  std::vector<Placement> placements;
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::AskAfterFrame:
        locator.asked_after_frame(step.rows);
        break;
      case Step::AskToLocate:
        locator.asked_to_locate();
        break;
      case Step::Answer:
        if (const auto placement = locator.on_answer(step.spot, step.rows)) {
          placements.push_back(*placement);
        }
        break;
      case Step::GiveUp:
        placements.push_back(locator.give_up());
        break;
    }
  }
  return placements;
}

TEST(BoxLocator, DrawsInPlaceOnlyWhenTheCursorIsWhereTheBoxLeftIt) {
  using enum Placement;
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<Placement> placements;
  } cases[] = {
      {"nobody wrote", {frame(), answer(24), locate(), answer(24)}, {InPlace}},
      {"the shell printed below", {frame(), answer(24), locate(), answer(27, 3)}, {Below}},
      {"both answers in one read", {frame(), locate(), answer(24), answer(24)}, {InPlace}},
      // Text that scrolls a screen whose last line holds the cursor leaves
      // it on the same spot: there the spot proves nothing.
      {"the box ends on the last line", {frame(), answer(40), locate(), answer(40)}, {Below}},
      {"the screen was resized", {frame(), answer(24), locate(), answer(24, 1, 30)}, {Below}},
      {"the size is unknown", {frame(std::nullopt), answer(24), locate(), answer(24)}, {Below}},
      {"no frame was asked about", {locate(), answer(24)}, {Below}},
      // A frame drawn afresh after the answer moved the box: only the
      // answer about it counts.
      {"a later frame moved the box",
       {frame(), answer(24), frame(), locate(), answer(30), answer(24)},
       {Below}},
      {"no answer in time", {frame(), answer(24), locate(), give_up()}, {Below}},
      // The late answer belongs to the query given up, not to the next.
      {"a late answer is not taken for the next query",
       {frame(), answer(24), locate(), give_up(), answer(27), locate(), answer(24)},
       {Below, InPlace}},
      {"an answer nobody asked for",
       {answer(5), frame(), answer(24), locate(), answer(24)},
       {InPlace}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoxLocator locator;
    EXPECT_EQ(run(c.steps, locator), c.placements);
    EXPECT_FALSE(locator.locating());
  }
}

TEST(BoxLocator, CountsUnansweredQueriesAndStopsAskingATerminalThatNeverAnswers) {
  BoxLocator answering;
  run({frame(), answer(24), locate()}, answering);
  EXPECT_TRUE(answering.locating());
  EXPECT_EQ(answering.unanswered(), 1u);
  run({give_up()}, answering);
  EXPECT_FALSE(answering.silent());

  // Answers read elsewhere (before a suspend) still count: the next answer
  // is for the next query.
  BoxLocator dropped;
  run({frame(), answer(24), locate()}, dropped);
  dropped.answers_lost(1);
  EXPECT_FALSE(dropped.locating());
  EXPECT_EQ(run({frame(), answer(30), locate(), answer(30)}, dropped),
            std::vector<Placement>{Placement::InPlace});

  BoxLocator silent;
  run({frame(), locate(), give_up()}, silent);
  EXPECT_TRUE(silent.silent());
  EXPECT_EQ(silent.unanswered(), 2u);
}

}  // namespace
}  // namespace alert_monitor_tui::display
