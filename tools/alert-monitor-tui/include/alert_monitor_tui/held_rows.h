// HeldRows: the rows the display holds, newest first, at most `capacity`.
//
// A ring of slots: once full, the newest row takes the oldest row's slot.
// Rows are moved in once and never moved again, and a full ring adds a row
// without allocating (a deque of rows this large allocated a block per row).
// Slots are made as rows first arrive, so a large capacity costs nothing
// until it is used.
//
// Thread safety: a value; no synchronisation.
#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

#include "alert_monitor_tui/held_row.h"

namespace alert_monitor_tui::display {

class HeldRows {
 public:
  // `capacity` 0 holds nothing.
  explicit HeldRows(std::size_t capacity) : capacity_(capacity) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Row `i` counted from the newest (0); `i` < size().
  HeldRow& operator[](std::size_t i) noexcept { return slots_[physical(i)]; }
  const HeldRow& operator[](std::size_t i) const noexcept { return slots_[physical(i)]; }
  const HeldRow& front() const noexcept { return (*this)[0]; }

  // Adds `row` as the newest. Returns true when the oldest row was dropped
  // for it (or, with capacity 0, `row` itself).
  bool push_front(HeldRow row);
  // Puts `row` at index `i` (0 the newest; at most size()): the rows from
  // `i` on move one place back. When the ring is full the oldest row gives
  // way, or `row` itself when `i` is size(); returns true then. Costs a move
  // per row from `i` to the oldest.
  bool insert(std::size_t i, HeldRow row);
  // Drops the oldest row; the ring must not be empty.
  void pop_back();
  void clear() noexcept;

  template <class Rows, class Row>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = HeldRow;
    using difference_type = std::ptrdiff_t;
    using pointer = Row*;
    using reference = Row&;
    Iterator() = default;
    Iterator(Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
    Row& operator*() const noexcept { return (*rows_)[i_]; }
    Row* operator->() const noexcept { return &(*rows_)[i_]; }
    Iterator& operator++() noexcept {
      ++i_;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const Iterator& other) const noexcept { return i_ == other.i_; }

   private:
    Rows* rows_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iterator<HeldRows, HeldRow>;
  using const_iterator = Iterator<const HeldRows, const HeldRow>;
  // Newest first.
  iterator begin() noexcept { return {this, 0}; }
  iterator end() noexcept { return {this, size_}; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size_}; }

 private:
  // The slot of the row `i` from the newest. The oldest row is in
  // slots_[oldest_], the newer ones follow it round the ring.
  std::size_t physical(std::size_t i) const noexcept {
    return (oldest_ + size_ - 1 - i) % slots_.size();
  }

  std::size_t capacity_;
  std::vector<HeldRow> slots_;
  std::size_t oldest_ = 0;
  std::size_t size_ = 0;
};

}  // namespace alert_monitor_tui::display
