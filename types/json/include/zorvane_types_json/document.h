// Parsing a whole message body into a simdjson DOM.
//
// The DOM parser validates the whole body (every value, also those under keys
// that nobody reads, and UTF-8) and refuses anything but exactly one JSON
// value with only white space around it. Bodies larger than
// MAX_MESSAGE_BYTES (message_limits.h) are refused unread. Each thread reuses
// one parser, so after warm-up a parse allocates nothing, and what it keeps
// is bounded by that limit.
#pragma once

#include <simdjson.h>

#include <memory>
#include <span>

#include "zorvane_types_core/decode_error.h"
#include "zorvane_types_core/message_limits.h"
#include "zorvane_types_json/errors.h"
#include "zorvane_types_json/path.h"
#include "zorvane_types_json/value_readers.h"

namespace zorvane_types_json {

// One parsed document. Its elements stay valid while the Document lives and
// is not asked to parse again.
// Thread safety: use from one thread; not movable.
class Document {
 public:
  Document() noexcept = default;
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses `body` (copied into the parser's padded buffer; `body` need not
  // outlive the call). On success sets `root` and returns SUCCESS; a body
  // over MAX_MESSAGE_BYTES gives simdjson::CAPACITY.
  simdjson::error_code parse(std::span<const char> body, simdjson::dom::element& root);

 private:
  simdjson::dom::parser* parser_ = nullptr;
  std::unique_ptr<simdjson::dom::parser> own_;  // when the thread's parser is busy
  bool holds_thread_parser_ = false;
};

// Parses `body` into `document` and reads its root value into `out` with
// `read` (a value reader, see value_readers.h; record readers check that the
// root is an object). A body over MAX_MESSAGE_BYTES fails with
// message_too_large, before any parsing. Returns false with `error` set on
// failure. Views that `read` takes into the body stay valid while
// `document` lives and does not parse again.
template <class T>
bool decode_into(std::span<const char> body, Document& document, T& out, ValueReader<T> read,
                 DecodeError& error) {
  if (body.size() > zorvane_types_core::MAX_MESSAGE_BYTES) {
    error = message_too_large(body.size());
    return false;
  }
  simdjson::dom::element root;
  if (const simdjson::error_code code = document.parse(body, root); code != simdjson::SUCCESS) {
    error = malformed_json(code);
    return false;
  }
  return read(root, out, Path{}, error);
}

// decode_into a result of its own, with a document of its own: for records
// that own their texts.
template <class T>
zorvane_types_core::DecodeResult<T> decode_document(std::span<const char> body,
                                                    ValueReader<T> read) {
  // Read straight into the result, and return only that object so that it
  // is constructed in place: records are large.
  zorvane_types_core::DecodeResult<T> result(boost::system::in_place_value);
  Document document;
  if (DecodeError error; !decode_into(body, document, *result, read, error)) {
    result = std::move(error);
  }
  return result;
}

}  // namespace zorvane_types_json
