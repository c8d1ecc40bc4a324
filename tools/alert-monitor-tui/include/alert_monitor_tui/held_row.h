// HeldRow: an alert row as the display keeps it, and the breaking news merged
// into it.
//
// News for a symbol is merged into every held row of that symbol. Copied into
// each row, one large headline would be held once per row (a thousand rows of
// one symbol, a thousand copies); instead each merge is stored once, as a
// MergedNews that all the rows it was merged into share. A row with merged
// news draws the merged headline and keywords; its own are released.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "alert_monitor_core/alert_row.h"

namespace alert_monitor_tui::display {

using zorvane_types_core::TextList;
using zorvane_types_core::TextSpan;

// One news update, as merged into the rows of its symbol. Immutable once
// made, and never moved: its keyword views point into its own storage.
struct MergedNews {
  MergedNews(std::string_view headline_text, std::optional<std::string_view> news_ts,
             std::span<const std::string> keyword_texts)
      : headline(headline_text), latest_news_ts(news_ts) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < keyword_texts.size() && i < TextList::CAPACITY; ++i) {
      bytes += keyword_texts[i].size();
    }
    keyword_storage_.reserve(bytes);  // the views below need it never to move
    for (std::size_t i = 0; i < keyword_texts.size() && i < TextList::CAPACITY; ++i) {
      const std::size_t at = keyword_storage_.size();
      keyword_storage_.append(keyword_texts[i]);
      keywords.push_back(std::string_view(keyword_storage_).substr(at));
    }
  }
  MergedNews(const MergedNews&) = delete;
  MergedNews& operator=(const MergedNews&) = delete;

  std::string headline;
  std::optional<std::string> latest_news_ts;
  TextList keywords;  // views into keyword_storage_

 private:
  std::string keyword_storage_;
};

// Thread safety: a value; the shared MergedNews is never changed, so rows on
// different threads may share it.
struct HeldRow {
  // Implicit: a row enters the display as it came.
  HeldRow(alert_monitor_core::formatter::AlertRow r) : row(std::move(r)) {}  // NOLINT

  // has_breaking_news and news_sentiment are kept in `row` even once news is
  // merged; news_headline, latest_news_ts and breaking_news_keywords are
  // emptied then (and their texts released), and `news` holds them.
  alert_monitor_core::formatter::AlertRow row;
  std::shared_ptr<const MergedNews> news;  // null until news is merged
  // Arrived after its time: taken back from the broker after the program
  // missed it live (expired while it was stopped or reconnecting), or read
  // from the history. Drawn with a mark of its own.
  bool late = false;

  // The headline, news time and keywords that the row shows: the merged
  // ones when news was merged, the row's own otherwise. Views into this row
  // or its MergedNews.
  std::optional<std::string_view> headline() const noexcept {
    if (news) return news->headline;
    if (row.news_headline) return *row.news_headline;
    return std::nullopt;
  }
  std::optional<std::string_view> latest_news_ts() const noexcept {
    if (news) return news->latest_news_ts;
    if (row.latest_news_ts) return *row.latest_news_ts;
    return std::nullopt;
  }
  TextSpan keywords() const noexcept {
    return news ? TextSpan(news->keywords) : row.breaking_news_keywords;
  }
};

}  // namespace alert_monitor_tui::display
