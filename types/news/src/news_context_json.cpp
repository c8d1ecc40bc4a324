// Reading NewsContext and its articles from JSON.
#include <array>

#include "zorvane_types_json/document.h"
#include "zorvane_types_json/record_reader.h"
#include "zorvane_types_json/records.h"
#include "zorvane_types_news/news_context.h"

namespace zorvane_types_news {
namespace {

namespace json = zorvane_types_json;
using json::optional_field;
using json::RecordSpec;
using json::required_field;

// The three constants build on each other as template arguments, so their order is fixed: this
// one, then read_articles, then NEWS_CONTEXT.
constexpr RecordSpec ARTICLE{
    "struct NewsContextArticle",
    std::to_array({
        required_field<&NewsContextArticle::provider>("provider"),
        required_field<&NewsContextArticle::article_id>("article_id"),
        required_field<&NewsContextArticle::headline>("headline"),
        required_field<&NewsContextArticle::article_time>("article_time"),
        required_field<&NewsContextArticle::matched_keywords>("matched_keywords"),
    })};

// Reads each array element by the ARTICLE rules, passing it the path of its index, so an error in
// the third article is placed under articles[2].
constexpr auto read_articles = &json::read_list<NewsContextArticle, &json::read_record<ARTICLE>>;

// The articles field names its reader explicitly. Only news_sentiment may be absent; a message
// without articles still needs the key, with an empty array.
constexpr RecordSpec NEWS_CONTEXT{
    "struct NewsContext", std::to_array({
                              required_field<&NewsContext::symbol>("symbol"),
                              required_field<&NewsContext::timestamp>("timestamp"),
                              required_field<&NewsContext::has_breaking_news>("has_breaking_news"),
                              required_field<&NewsContext::articles, read_articles>("articles"),
                              required_field<&NewsContext::lookback_minutes>("lookback_minutes"),
                              required_field<&NewsContext::keywords>("keywords"),
                              optional_field<&NewsContext::news_sentiment>("news_sentiment"),
                          })};

}  // namespace

// Uses the same reader that serves a context embedded in a larger object, so both forms follow one
// set of field rules.
zorvane_types_core::DecodeResult<NewsContext> NewsContext::from_json_bytes(
    std::span<const char> body) {
  return json::decode_document<NewsContext>(body, &json::read_news_context);
}

}  // namespace zorvane_types_news

namespace zorvane_types_json {

// Defined in this source because NEWS_CONTEXT sits in an unnamed namespace and cannot be reached
// from another one.
bool read_news_context(simdjson::dom::element value, zorvane_types_news::NewsContext& out,
                       const Path& at, DecodeError& error) {
  return read_record<zorvane_types_news::NEWS_CONTEXT>(value, out, at, error);
}

}  // namespace zorvane_types_json
