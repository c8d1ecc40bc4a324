/*
 * Holds the value readers that are too large to be inline, and the error path of the wire-name
 * reader. A reader first checks the JSON type, then the content: the wrong type gives an invalid
 * type error, an unusable text an invalid value or unknown variant error. Both list readers share
 * read_text_list, which does the checking and cutting, and differ only in how they store what it
 * hands over.
 */
#include "zorvane_types_json/value_readers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "zorvane_types_core/utf8.h"
#include "zorvane_types_core/wire_enum.h"

namespace zorvane_types_json {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::string_view DATE_TIME_EXPECTED = "an RFC 3339 date-time with offset";

}  // namespace

bool read_value(element value, float& out, const Path& at, DecodeError& error) {
  double wide = 0;
  // Reading through a double keeps one set of type rules for both floating-point readers; only the
  // name in the error differs.
  if (!detail::read_number(value, wide, "f32", at, error)) return false;
  // Converting an out-of-range double to float is undefined; saturate to
  // infinity as an IEEE narrowing would.
  if (std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
    const float infinity = std::numeric_limits<float>::infinity();
    out = wide > 0 ? infinity : -infinity;
  } else {
    out = static_cast<float>(wide);
  }
  return true;
}

bool read_value(element value, zorvane_types_core::UtcDateTime& out, const Path& at,
                DecodeError& error) {
  std::string_view text;
  // The text is taken directly, not through the string_view reader, so the parser sees it uncut
  // and no overlong text can pass because its tail was dropped.
  if (value.get(text) != simdjson::SUCCESS) {
    return invalid_type(value, DATE_TIME_EXPECTED, at, error);
  }
  const auto parsed = zorvane_types_core::parse_rfc3339(text);
  if (!parsed) return invalid_value(value, DATE_TIME_EXPECTED, at, error);
  out = *parsed;
  return true;
}

bool read_value(element value, zorvane_types_core::LocalDateTime& out, const Path& at,
                DecodeError& error) {
  // The UTC reader does the checks and sets the error; out is written only after it succeeds.
  zorvane_types_core::UtcDateTime utc{};
  if (!read_value(value, utc, at, error)) return false;
  out = zorvane_types_core::to_local(utc);
  return true;
}

bool read_value(element value, char32_t& out, const Path& at, DecodeError& error) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) return invalid_type(value, "a character", at, error);
  // simdjson has validated the UTF-8; a character is one whole text.
  if (text.empty()) return invalid_value(value, "a character", at, error);
  const auto decoded = zorvane_types_core::utf8::decode(text);
  // The first character must use up the whole text: a two-byte letter passes with length 2 of 2,
  // while "ab" decodes to a with length 1 of 2 and is refused.
  if (decoded.status != zorvane_types_core::utf8::Status::Valid || decoded.length != text.size()) {
    return invalid_value(value, "a character", at, error);
  }
  out = decoded.code_point;
  return true;
}

namespace {

// Reads a list of texts, cut as message_limits.h says, handing each kept
// entry to `keep` (after `start` with the number of elements).
template <class Start, class Keep>
bool read_text_list(element value, const Path& at, DecodeError& error, Start start, Keep keep) {
  using zorvane_types_core::MAX_LIST_ENTRIES;
  using zorvane_types_core::MAX_LIST_TEXT_BYTES;
  using zorvane_types_core::MAX_TEXT_BYTES;
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) return invalid_type(value, "a sequence", at, error);
  // Runs before any entry is checked, so after a failure further on the caller's list is already
  // cleared and may hold the entries before the bad one. The minimum keeps a huge array from
  // reserving more than can be kept.
  start(std::min(array.size(), MAX_LIST_ENTRIES));
  std::size_t budget = MAX_LIST_TEXT_BYTES;  // text bytes the list may still keep
  std::size_t kept_entries = 0;
  bool full = false;
  std::size_t index = 0;
  for (element item : array) {
    std::string_view text;
    if (item.get(text) != simdjson::SUCCESS) {
      return invalid_type(item, "a string", at.element(index), error);
    }
    ++index;
    // Goes on instead of leaving the loop, so that a number after the cut is still refused as an
    // invalid type.
    if (full) continue;
    // Whichever is smaller cuts the entry: its own limit or what is left of
    // the list's budget; a cut by the budget ends the list.
    const bool budget_cuts = budget <= MAX_TEXT_BYTES;
    const std::size_t limit = std::min(budget, MAX_TEXT_BYTES);
    const std::string_view kept = zorvane_types_core::utf8::cut(text, limit);
    keep(kept);
    ++kept_entries;
    budget -= kept.size();
    // The last condition covers a cut that keeps less than the limit. With 5 bytes left, a 6-byte
    // text of which 4 are kept leaves a budget of 1; without the condition a later one-byte entry
    // would be added after the shortened one. An entry cut by its own limit, with more budget
    // left, does not end the list. Empty texts use no budget, so the entry count alone bounds
    // them.
    full = kept_entries == MAX_LIST_ENTRIES || budget == 0 || (budget_cuts && text.size() > limit);
  }
  return true;
}

}  // namespace

bool read_value(element value, std::vector<std::string>& out, const Path& at, DecodeError& error) {
  return read_text_list(
      value, at, error,
      [&](std::size_t entries) {
        out.clear();
        out.reserve(entries);
      },
      [&](std::string_view text) { out.emplace_back(text); });
}

bool read_value(element value, zorvane_types_core::TextList& out, const Path& at,
                DecodeError& error) {
  return read_text_list(
      value, at, error, [&](std::size_t) { out.clear(); },
      [&](std::string_view text) { out.push_back(text); });
}

// Called once read_wire_name has found no match. Asking for the text again tells the two causes
// apart, and the list of expected names is built only on this failing path.
bool detail::wire_name_error(element value, const std::string_view* names, std::size_t count,
                             std::string_view type_name, const Path& at, DecodeError& error) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) {
    return invalid_type(value, std::string("enum ").append(type_name), at, error);
  }
  return unknown_variant(text, zorvane_types_core::expected_wire_names(names, count), at, error);
}

}  // namespace zorvane_types_json
