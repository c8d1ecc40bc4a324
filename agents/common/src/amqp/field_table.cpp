#include "field_table.h"

#include <fmt/format.h>

namespace zorvane_common::amqp::detail {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::optional<ClientError> check_short_string(std::string_view what, std::string_view value) {
  if (value.size() <= 255) return std::nullopt;
  return ClientError{fmt::format("{} is longer than 255 bytes", what)};
}

EncodedTable::EncodedTable(const FieldTable& table) {
  entries_.reserve(table.entries.size());
  for (const auto& [key, value] : table.entries) {
    amqp_table_entry_t entry{};
    entry.key = as_bytes(key);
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
               },
               value);
    entries_.push_back(entry);
  }
}

}  // namespace zorvane_common::amqp::detail
