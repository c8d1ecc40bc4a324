/*
 * Translates header values between the program's types and the client library's field tables.
 * Outgoing, a FieldTable becomes an array of library entries whose texts still point into the
 * caller's strings. Incoming, read_delivery_headers walks a received table once and copies what it
 * keeps into the Delivery, so nothing there refers to the library's memory afterwards. Values of
 * an unexpected kind become empty optionals instead of errors.
 */
#include "field_table.h"

#include <fmt/format.h>

namespace zorvane_common::amqp::detail {
namespace {

// Merges several lambdas into one overload set, so that std::visit picks the lambda by the type of
// the value held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// The limit counts bytes, not characters: 128 two-byte characters make 256 bytes and are refused,
// while exactly 255 bytes pass.
std::optional<ClientError> check_short_string(std::string_view what, std::string_view value) {
  if (value.size() <= 255) return std::nullopt;
  return ClientError{fmt::format("{} is longer than 255 bytes", what)};
}

EncodedTable::EncodedTable(const FieldTable& table) {
  entries_.reserve(table.entries.size());
  for (const auto& [key, value] : table.entries) {
    amqp_table_entry_t entry{};
    entry.key = as_bytes(key);
    // The kind and the union member must be set together, since the kind tells a reader of the
    // entry which member is valid.
    std::visit(Overloaded{
                   [&](const LongString& s) {
                     entry.value.kind = AMQP_FIELD_KIND_UTF8;  // 'S'
                     entry.value.value.bytes = as_bytes(s.value);
                   },
                   [&](std::int64_t i) {
                     entry.value.kind = AMQP_FIELD_KIND_I64;  // 'l'
                     entry.value.value.i64 = i;
                   },
                   [&](bool b) {
                     entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;  // 't'
                     entry.value.value.boolean = b ? 1 : 0;
                   },
                   [&](Timestamp t) {
                     entry.value.kind = AMQP_FIELD_KIND_TIMESTAMP;  // 'T'
                     entry.value.value.u64 = t.seconds;
                   },
               },
               value);
    entries_.push_back(entry);
  }
}

namespace {

std::string_view text_of(const amqp_bytes_t& bytes) noexcept {
  return {static_cast<const char*>(bytes.bytes), bytes.len};
}

std::optional<std::int64_t> integer_of(const amqp_field_value_t& value) noexcept {
  switch (value.kind) {
    case AMQP_FIELD_KIND_I8:
      return value.value.i8;
    case AMQP_FIELD_KIND_U8:
      return value.value.u8;
    case AMQP_FIELD_KIND_I16:
      return value.value.i16;
    case AMQP_FIELD_KIND_U16:
      return value.value.u16;
    case AMQP_FIELD_KIND_I32:
      return value.value.i32;
    case AMQP_FIELD_KIND_U32:
      return value.value.u32;
    case AMQP_FIELD_KIND_I64:
      return value.value.i64;
    case AMQP_FIELD_KIND_U64:
      // A larger value would turn negative in the signed result: 2^63 would read as -2^63. It
      // counts as unreadable instead.
      if (value.value.u64 > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(value.value.u64);
    default:
      return std::nullopt;
  }
}

// The reason of the newest entry of an x-death list (the broker puts it
// first): a short word such as "expired" or "rejected".
std::optional<std::string> death_reason(const amqp_field_value_t& deaths) {
  if (deaths.kind != AMQP_FIELD_KIND_ARRAY || deaths.value.array.num_entries < 1) {
    return std::nullopt;
  }
  const amqp_field_value_t& newest = deaths.value.array.entries[0];
  if (newest.kind != AMQP_FIELD_KIND_TABLE) return std::nullopt;
  const amqp_table_t& entry = newest.value.table;
  for (int i = 0; i < entry.num_entries; ++i) {
    const amqp_table_entry_t& field = entry.entries[i];
    if (text_of(field.key) != "reason") continue;
    // The first field named "reason" decides: when it holds no text, the search ends without
    // looking at later fields.
    if (field.value.kind != AMQP_FIELD_KIND_UTF8 && field.value.kind != AMQP_FIELD_KIND_BYTES) {
      return std::nullopt;
    }
    // A reason is one short word; anything longer is not one the program
    // knows, and is not worth holding.
    constexpr std::size_t MAX_REASON_BYTES = 32;
    const std::string_view reason = text_of(field.value.value.bytes);
    // Copies at most 32 bytes out of the library's buffer; a 40-byte reason keeps its first 32.
    return std::string(reason.substr(0, MAX_REASON_BYTES));
  }
  return std::nullopt;
}

}  // namespace

// Fields whose header is absent stay as they were. If a key occurs twice the later one wins, even
// when its value is unreadable and so empties the field.
void read_delivery_headers(const amqp_table_t& headers, Delivery& delivery) {
  for (int i = 0; i < headers.num_entries; ++i) {
    const amqp_table_entry_t& entry = headers.entries[i];
    const std::string_view key = text_of(entry.key);
    if (key == "x-death") {
      delivery.death_reason = death_reason(entry.value);
    } else if (key == "x-stream-offset") {
      delivery.stream_offset = integer_of(entry.value);
    }
  }
}

}  // namespace zorvane_common::amqp::detail
