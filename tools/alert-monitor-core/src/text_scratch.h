// TextScratch: texts formatted while a row is built, and lists of views of
// the message's texts, kept until the row owns its texts (own_texts).
//
// The texts go into an array on the stack; one that does not fit (a number
// of hundreds of digits) gets a string of its own. A text once given out
// never moves, so every view stays valid while the scratch lives.
//
// Thread safety: a value on one thread's stack.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <forward_list>
#include <string>
#include <string_view>

#include "zorvane_types_core/text_list.h"

namespace alert_monitor_core::formatter {

class TextScratch {
 public:
  TextScratch() = default;
  TextScratch(const TextScratch&) = delete;
  TextScratch& operator=(const TextScratch&) = delete;

  // Formats with fmt (a format string or FMT_COMPILE) and returns the text.
  template <class Format, class... Args>
  std::string_view format(const Format& format, const Args&... args) {
    const std::size_t room = inline_.size() - used_;
    char* const start = inline_.data() + used_;
    const auto result = fmt::format_to_n(start, room, format, args...);
    if (result.size <= room) {
      used_ += result.size;
      return {start, result.size};
    }
    return overflow_.emplace_front(fmt::format(format, args...));
  }

  // An empty list of views to fill, one of the three a row has at most.
  zorvane_types_core::TextList& list() { return lists_.at(lists_used_++); }

  // Keeps a copy of `text` (a string about to go away).
  std::string_view keep(std::string_view text) {
    if (text.size() > inline_.size() - used_) return overflow_.emplace_front(text);
    char* const start = inline_.data() + used_;
    text.copy(start, text.size());
    used_ += text.size();
    return {start, text.size()};
  }

 private:
  std::array<char, 512> inline_;
  std::size_t used_ = 0;
  std::array<zorvane_types_core::TextList, 3> lists_;
  std::size_t lists_used_ = 0;
  std::forward_list<std::string> overflow_;
};

}  // namespace alert_monitor_core::formatter
