// TextList: a list of texts held as views, inline, at most MAX_LIST_ENTRIES.
// TextSpan: a list of texts whose views are held elsewhere.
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

// A view of a list of views: its entries live in a TextList or in the
// storage of the record that holds the span. It never binds to a temporary
// TextList, whose entries would go with it.
class TextSpan {
 public:
  using value_type = std::string_view;
  using const_iterator = const std::string_view*;
  using iterator = const_iterator;
  using size_type = std::size_t;

  constexpr TextSpan() noexcept = default;
  constexpr TextSpan(const std::string_view* entries, std::size_t size) noexcept
      : entries_(entries), size_(size) {}
  constexpr TextSpan(const TextList& list) noexcept  // NOLINT: a list is a span of itself
      : entries_(list.data()), size_(list.size()) {}
  TextSpan(TextList&&) = delete;

  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr const std::string_view* data() const noexcept { return entries_; }
  constexpr const_iterator begin() const noexcept { return entries_; }
  constexpr const_iterator end() const noexcept { return entries_ + size_; }
  // `i` < size().
  constexpr std::string_view operator[](std::size_t i) const noexcept { return entries_[i]; }
  constexpr std::string_view front() const noexcept { return entries_[0]; }
  constexpr std::string_view back() const noexcept { return entries_[size_ - 1]; }

  // Equal when the texts are equal, wherever they are held.
  friend constexpr bool operator==(TextSpan a, TextSpan b) noexcept {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (a.entries_[i] != b.entries_[i]) return false;
    }
    return true;
  }

 private:
  const std::string_view* entries_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zorvane_types_core
