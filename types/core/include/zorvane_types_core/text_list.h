// TextList: a list of texts held as views, inline, at most MAX_LIST_ENTRIES.
//
// Decoded lists are cut to MAX_LIST_ENTRIES entries (message_limits.h), so a
// list of views fits in a fixed array and costs no allocation of its own. The
// texts it views belong to someone else: a parsed document while a message is
// read, or the record that copied them into storage of its own.
//
// Thread safety: a value; no synchronisation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "zorvane_types_core/message_limits.h"

namespace zorvane_types_core {

class TextList {
 public:
  using value_type = std::string_view;
  using const_iterator = const std::string_view*;
  using iterator = const_iterator;
  using size_type = std::size_t;
  static constexpr std::size_t CAPACITY = MAX_LIST_ENTRIES;

  constexpr TextList() noexcept = default;
  // Keeps the first CAPACITY of `texts`.
  constexpr TextList(std::initializer_list<std::string_view> texts) noexcept {
    for (std::string_view text : texts) push_back(text);
  }

  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr bool full() const noexcept { return size_ == CAPACITY; }
  constexpr const std::string_view* data() const noexcept { return items_.data(); }
  constexpr const_iterator begin() const noexcept { return items_.data(); }
  constexpr const_iterator end() const noexcept { return items_.data() + size_; }
  // `i` < size().
  constexpr std::string_view operator[](std::size_t i) const noexcept { return items_[i]; }
  constexpr std::string_view front() const noexcept { return items_[0]; }
  constexpr std::string_view back() const noexcept { return items_[size_ - 1]; }

  // Appends `text`; a full list keeps what it has and returns false.
  constexpr bool push_back(std::string_view text) noexcept {
    if (full()) return false;
    items_[size_++] = text;
    return true;
  }
  constexpr void clear() noexcept { size_ = 0; }
  // Points entry `i` (< size()) at `text`: the same text held elsewhere.
  constexpr void repoint(std::size_t i, std::string_view text) noexcept { items_[i] = text; }

  // Equal when the texts are equal, wherever they are held.
  friend constexpr bool operator==(const TextList& a, const TextList& b) noexcept {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (a.items_[i] != b.items_[i]) return false;
    }
    return true;
  }

 private:
  std::array<std::string_view, CAPACITY> items_{};
  std::uint8_t size_ = 0;
};

}  // namespace zorvane_types_core
