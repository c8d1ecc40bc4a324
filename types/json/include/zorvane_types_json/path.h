// Path: where a value sits inside a JSON message, for error texts.
//
// Readers descend into a message with a chain of Path nodes on the stack, one
// per key or list index; nothing is built unless an error needs the text.
// Thread safety: a Path is an immutable value; the chain must outlive its use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvane_types_json {

class Path {
 public:
  // The root of a message: renders as an empty text.
  constexpr Path() = default;

  // The value under `key` of the object at this path. `key` must outlive the
  // returned node (field tables and message keys both do).
  constexpr Path child(std::string_view key) const noexcept { return Path(this, key, 0, false); }

  // The list element at `index` of the list at this path.
  constexpr Path element(std::size_t index) const noexcept { return Path(this, {}, index, true); }

  constexpr bool is_root() const noexcept { return parent_ == nullptr; }

  // "details.previous_hod", "articles[1].headline", "" for the root.
  std::string to_string() const;

 private:
  constexpr Path(const Path* parent, std::string_view key, std::size_t index,
                 bool is_index) noexcept
      : parent_(parent), key_(key), index_(index), is_index_(is_index) {}

  void append_to(std::string& out) const;

  const Path* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool is_index_ = false;
};

}  // namespace zorvane_types_json
