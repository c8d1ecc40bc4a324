#include "alert_monitor_tui/box_locator.h"

namespace alert_monitor_tui::display {

void BoxLocator::asked_after_frame(std::optional<std::uint64_t> screen_rows) noexcept {
  frame_query_ = ++asked_;
  rows_asked_ = screen_rows;
  // The box moved: the old answer no longer says where it ends.
  box_end_.reset();
}

void BoxLocator::asked_to_locate() noexcept {
  locate_query_ = ++asked_;
}

std::optional<Placement> BoxLocator::on_answer(CursorSpot spot,
                                               std::optional<std::uint64_t> screen_rows) noexcept {
  // More answers than queries: a key that reads like one (F3 with
  // modifiers, on some terminals). Nothing to learn from it.
  if (answered_ == asked_) return std::nullopt;
  const std::uint64_t query = ++answered_;
  if (query <= ignored_through_) return std::nullopt;
  if (query == frame_query_) {
    box_end_ = spot;
    rows_at_box_end_ = rows_asked_;
  }
  if (query != locate_query_) return std::nullopt;
  locate_query_ = 0;
  const bool same_screen = screen_rows && rows_at_box_end_ == screen_rows;
  const bool untouched = box_end_ && *box_end_ == spot && same_screen && spot.row < *screen_rows;
  return untouched ? Placement::InPlace : Placement::Below;
}

void BoxLocator::answers_lost(std::uint64_t count) noexcept {
  for (; count > 0 && answered_ < asked_; --count) {
    const std::uint64_t query = ++answered_;
    if (query == locate_query_) locate_query_ = 0;
  }
}

Placement BoxLocator::give_up() noexcept {
  locate_query_ = 0;
  ignored_through_ = asked_;
  if (answered_ == 0) silent_ = true;
  return Placement::Below;
}

}  // namespace alert_monitor_tui::display
