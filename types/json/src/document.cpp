#include "zorvane_types_json/document.h"

namespace zorvane_types_json {
namespace {

// Bodies larger than this are parsed by a parser of their own, so that the
// thread's parser does not keep buffers sized for a rare giant message.
constexpr std::size_t REUSED_PARSER_LIMIT = std::size_t{1} << 20;

struct ThreadParser {
  simdjson::dom::parser parser;
  bool busy = false;  // a Document of this thread holds it
};

ThreadParser& thread_parser() {
  thread_local ThreadParser instance;
  return instance;
}

}  // namespace

Document::~Document() {
  if (holds_thread_parser_) thread_parser().busy = false;
}

simdjson::error_code Document::parse(std::span<const char> body, simdjson::dom::element& root) {
  if (parser_ == nullptr) {
    ThreadParser& shared = thread_parser();
    if (!shared.busy && body.size() <= REUSED_PARSER_LIMIT) {
      shared.busy = true;
      holds_thread_parser_ = true;
      parser_ = &shared.parser;
    } else {
      own_ = std::make_unique<simdjson::dom::parser>();
      parser_ = own_.get();
    }
  }
  // realloc_if_needed: copy into the parser's own padded buffer, which it
  // keeps between parses. An empty span may carry a null pointer, which must
  // not reach memcpy.
  const char* data = body.empty() ? "" : body.data();
  return parser_->parse(data, body.size(), true).get(root);
}

}  // namespace zorvane_types_json
