// Breaking-news context that the alert server forwards for one symbol.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane_types_core/datetime.h"
#include "zorvane_types_core/decode_error.h"

namespace zorvane_types_news {

struct NewsContextArticle {
  std::string provider;
  std::string article_id;
  std::string headline;
  zorvane_types_core::UtcDateTime article_time{};
  std::vector<std::string> matched_keywords;
};

struct NewsContext {
  std::string symbol;
  zorvane_types_core::UtcDateTime timestamp{};
  bool has_breaking_news = false;
  std::vector<NewsContextArticle> articles;  // in the publisher's order
  std::uint32_t lookback_minutes = 0;
  std::vector<std::string> keywords;
  std::optional<float> news_sentiment;

  // Decodes a body that is exactly one NewsContext object. A body over 1 MiB
  // fails unread; texts and lists (articles too) are cut as
  // zorvane_types_core/message_limits.h says.
  static zorvane_types_core::DecodeResult<NewsContext> from_json_bytes(std::span<const char> body);
};

}  // namespace zorvane_types_news
