#include "alert_monitor_tui/held_rows.h"

#include <algorithm>
#include <utility>

namespace alert_monitor_tui::display {

bool HeldRows::push_front(HeldRow row) {
  if (capacity_ == 0) return true;
  if (size_ == capacity_) {
    // Full: the newest row takes the oldest row's slot, and the ring turns.
    slots_[oldest_] = std::move(row);
    oldest_ = (oldest_ + 1) % slots_.size();
    return true;
  }
  if (size_ < slots_.size()) {
    // A slot that pop_back or clear left free, after the newest row.
    slots_[(oldest_ + size_) % slots_.size()] = std::move(row);
  } else {
    // Every slot is in use and there is room for another: the ring is
    // straightened first, so that the new slot at the end follows the newest.
    if (oldest_ != 0) {
      std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(oldest_),
                  slots_.end());
      oldest_ = 0;
    }
    slots_.push_back(std::move(row));
  }
  ++size_;
  return false;
}

bool HeldRows::insert(std::size_t i, HeldRow row) {
  if (i == 0) return push_front(std::move(row));
  if (size_ == capacity_ && i >= size_) return true;  // older than every row kept
  // The newest row is put in front as usual, then each row moves one place
  // towards the front until the gap reaches `i`: rows 0..i-1 step up, and
  // `row` goes where row i-1 was. A full ring drops its oldest on the way.
  HeldRow newest = std::move((*this)[0]);
  const bool dropped = push_front(std::move(newest));
  // Now rows 0 and 1 hold the old newest (1 is the moved-from shell).
  for (std::size_t k = 1; k < i; ++k) (*this)[k] = std::move((*this)[k + 1]);
  (*this)[i] = std::move(row);
  return dropped;
}

void HeldRows::pop_back() {
  // The slot stays for the next row; what the dropped row held goes now.
  slots_[oldest_] = HeldRow(alert_monitor_core::formatter::AlertRow{});
  oldest_ = (oldest_ + 1) % slots_.size();
  --size_;
}

void HeldRows::clear() noexcept {
  slots_.clear();
  oldest_ = 0;
  size_ = 0;
}

}  // namespace alert_monitor_tui::display
