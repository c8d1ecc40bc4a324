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
