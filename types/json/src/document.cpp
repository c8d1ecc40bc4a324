#include "zorvane_types_json/document.h"

namespace zorvane_types_json {
namespace {

struct ThreadParser {
  // Never grows past the message limit, so what a thread keeps is bounded.
  simdjson::dom::parser parser{zorvane_types_core::MAX_MESSAGE_BYTES};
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
  if (body.size() > zorvane_types_core::MAX_MESSAGE_BYTES) return simdjson::CAPACITY;
  if (parser_ == nullptr) {
    ThreadParser& shared = thread_parser();
    if (!shared.busy) {
      shared.busy = true;
      holds_thread_parser_ = true;
      parser_ = &shared.parser;
    } else {
      own_ = std::make_unique<simdjson::dom::parser>(zorvane_types_core::MAX_MESSAGE_BYTES);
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
