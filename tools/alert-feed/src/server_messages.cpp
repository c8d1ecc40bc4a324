#include "server_messages.h"

#include <simdjson.h>

#include "alert_row_writer.h"
#include "json_writer.h"

namespace alert_feed {

std::string alert_message(const alert_monitor_core::formatter::AlertRow& row) {
  std::string out;
  out.reserve(1200);
  JsonWriter writer(out);
  writer.begin_object();
  writer.member("type", "Alert");
  writer.key("data");
  writer.begin_object();
  write_alert_row_members(writer, row);
  writer.end_object();
  writer.end_object();
  return out;
}

void write_news_context(JsonWriter& writer, const zorvane_types_news::NewsContext& news) {
  writer.begin_object();
  writer.member("symbol", news.symbol);
  writer.member("timestamp", format_rfc3339(news.timestamp, 0));
  writer.member("has_breaking_news", news.has_breaking_news);
  writer.key("articles");
  writer.begin_array();
  for (const auto& article : news.articles) {
    writer.begin_object();
    writer.member("provider", article.provider);
    writer.member("article_id", article.article_id);
    writer.member("headline", article.headline);
    writer.member("article_time", format_rfc3339(article.article_time, 0));
    writer.member("matched_keywords", article.matched_keywords);
    writer.end_object();
  }
  writer.end_array();
  writer.member("lookback_minutes", news.lookback_minutes);
  writer.member("keywords", news.keywords);
  if (news.news_sentiment) {
    writer.member("news_sentiment", *news.news_sentiment);
  }
  writer.end_object();
}

std::string news_context_message(const zorvane_types_news::NewsContext& news) {
  std::string out;
  JsonWriter writer(out);
  writer.begin_object();
  writer.member("type", "NewsContext");
  writer.key("data");
  write_news_context(writer, news);
  writer.end_object();
  return out;
}

std::string status_message(bool connected) {
  return connected ? R"({"type":"Status","data":{"connected":true}})"
                   : R"({"type":"Status","data":{"connected":false}})";
}

std::string ping_message() {
  return R"({"type":"Ping"})";
}

bool is_pong_message(std::string_view text) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return false;
  std::string_view type;
  if (root["type"].get_string().get(type) != simdjson::SUCCESS) return false;
  return type == "Pong";
}

}  // namespace alert_feed
