// The record reader: one engine that reads any record from a JSON object,
// driven by a table that describes the record's fields once.
//
// A table lists, per JSON key, its presence rule and where the value goes:
//
//   constexpr auto ARTICLE_FIELDS = std::to_array({
//       required_field<&Article::provider>("provider"),
//       optional_field<&Article::score>("score"),
//       defaulted_field<&Article::tags>("tags"),
//   });
//   constexpr RecordSpec ARTICLE{"struct Article", ARTICLE_FIELDS};
//   ... read_record<ARTICLE>(value, article, path, error)
//
// Rules the engine applies to every record:
//   - keys the table does not list are ignored (their values are not read);
//   - a listed key given twice fails with "duplicate field `x`";
//   - a required key that is absent fails with "missing field `x`", checked
//     in table order after the whole object has been walked;
//   - Required: present and not null; Optional (destination std::optional):
//     absent or null leave it empty; Defaulted: absent keeps the destination's
//     default, null is refused.
// Records nested by flattening (one JSON object filling a record and the
// records it contains) are described by flatten<&Outer::inner, INNER_FIELDS>()
// joined with concat(...).
//
// Thread safety: tables are constants; reading is reentrant.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zorvane_types_json/errors.h"
#include "zorvane_types_json/value_readers.h"

namespace zorvane_types_json {

enum class Presence : std::uint8_t {
  Required,   // must be present, null refused
  Optional,   // absent or null: no value
  Defaulted,  // absent: the destination keeps its default; null refused
};

template <class Record>
using FieldReader = bool (*)(simdjson::dom::element, Record&, const Path&, DecodeError&);

template <class Record>
struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
  FieldReader<Record> read = nullptr;  // never called with null for Optional fields
};

namespace detail {

template <class Member>
struct MemberTraits;
template <class Record, class Value>
struct MemberTraits<Value Record::*> {
  using record = Record;
  using value = Value;
};

template <auto Member>
using RecordOf = typename MemberTraits<decltype(Member)>::record;
template <auto Member>
using ValueOf = typename MemberTraits<decltype(Member)>::value;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads into the member with `Read`, or with the read_value overload of its type.
template <auto Member, auto Read>
bool read_member(simdjson::dom::element value, RecordOf<Member>& record, const Path& at,
                 DecodeError& error) {
  if constexpr (!std::is_same_v<decltype(Read), std::nullptr_t>) {
    return Read(value, record.*Member, at, error);
  } else {
    return read_value(value, record.*Member, at, error);
  }
}

template <auto Member, auto Read>
bool read_optional_member(simdjson::dom::element value, RecordOf<Member>& record, const Path& at,
                          DecodeError& error) {
  auto& destination = (record.*Member).emplace();
  if constexpr (!std::is_same_v<decltype(Read), std::nullptr_t>) {
    return Read(value, destination, at, error);
  } else {
    return read_value(value, destination, at, error);
  }
}

template <auto Member, const auto& InnerFields, std::size_t I>
bool read_flattened(simdjson::dom::element value, RecordOf<Member>& record, const Path& at,
                    DecodeError& error) {
  return InnerFields[I].read(value, record.*Member, at, error);
}

constexpr std::uint32_t hash_key(std::string_view key) noexcept {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (char c : key) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

}  // namespace detail

// A required key read into `Member` (by `Read`, default: read_value).
template <auto Member, auto Read = nullptr>
constexpr Field<detail::RecordOf<Member>> required_field(std::string_view key) {
  return {key, Presence::Required, &detail::read_member<Member, Read>};
}

// An optional key read into `Member`, a std::optional (by `Read` for the
// contained type, default: read_value).
template <auto Member, auto Read = nullptr>
requires detail::IsOptional<detail::ValueOf<Member>>::value constexpr Field<
    detail::RecordOf<Member>>
optional_field(std::string_view key) {
  return {key, Presence::Optional, &detail::read_optional_member<Member, Read>};
}

// A key that may be absent (the member keeps its initial value) but not null.
template <auto Member, auto Read = nullptr>
constexpr Field<detail::RecordOf<Member>> defaulted_field(std::string_view key) {
  return {key, Presence::Defaulted, &detail::read_member<Member, Read>};
}

// The fields of the record that `Member` holds, read from the enclosing
// object as if they were the outer record's own keys.
template <auto Member, const auto& InnerFields>
constexpr auto flatten() {
  using Outer = detail::RecordOf<Member>;
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(InnerFields)>>;
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Field<Outer>, N>{
        Field<Outer>{InnerFields[I].key, InnerFields[I].presence,
                     &detail::read_flattened<Member, InnerFields, I>}...};
  }
  (std::make_index_sequence<N>{});
}

// The fields of several tables, in order.
template <class Record, std::size_t... N>
constexpr auto concat(const std::array<Field<Record>, N>&... parts) {
  std::array<Field<Record>, (N + ...)> out{};
  std::size_t next = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + next), next += parts.size()), ...);
  return out;
}

// A record's field table with its key index, built at compile time.
template <class Record, std::size_t N>
class RecordSpec {
 public:
  static_assert(N > 0 && N <= 64, "a record reads at most 64 keys");
  using record_type = Record;
  static constexpr std::size_t NOT_FOUND = N;

  // `expecting` names the record in type errors, e.g. "struct NewsContext".
  // Fails to compile when a key is listed twice.
  constexpr RecordSpec(std::string_view expecting, const std::array<Field<Record>, N>& fields)
      : expecting_(expecting), fields_(fields) {
    slots_.fill(EMPTY);
    for (std::size_t i = 0; i < N; ++i) {
      if (fields_[i].presence == Presence::Required) required_mask_ |= std::uint64_t{1} << i;
      std::size_t slot = detail::hash_key(fields_[i].key) & (SLOTS - 1);
      while (slots_[slot] != EMPTY) {
        if (detail::same_text(fields_[slots_[slot]].key, fields_[i].key)) {
          throw "key listed twice";
        }
        slot = (slot + 1) & (SLOTS - 1);
      }
      slots_[slot] = static_cast<std::uint8_t>(i);
    }
  }

  constexpr std::string_view expecting() const noexcept { return expecting_; }
  constexpr const Field<Record>& field(std::size_t i) const noexcept { return fields_[i]; }
  constexpr std::uint64_t required_mask() const noexcept { return required_mask_; }

  // The index of `key`, or NOT_FOUND. Messages usually list their keys in
  // table order, some optional ones left out, so the two fields after the
  // previous match are tried before the hash index.
  constexpr std::size_t find(std::string_view key, std::size_t guess) const noexcept {
    if (guess < N && detail::same_text(fields_[guess].key, key)) return guess;
    if (guess + 1 < N && detail::same_text(fields_[guess + 1].key, key)) return guess + 1;
    std::size_t slot = detail::hash_key(key) & (SLOTS - 1);
    while (slots_[slot] != EMPTY) {
      if (detail::same_text(fields_[slots_[slot]].key, key)) return slots_[slot];
      slot = (slot + 1) & (SLOTS - 1);
    }
    return NOT_FOUND;
  }

 private:
  static constexpr std::size_t SLOTS = std::bit_ceil(N * 2 < 8 ? 8 : N * 2);
  static constexpr std::uint8_t EMPTY = 0xFF;

  std::string_view expecting_;
  std::array<Field<Record>, N> fields_;
  std::uint64_t required_mask_ = 0;
  std::array<std::uint8_t, SLOTS> slots_{};
};

// Reads the keys of `object` that `field_table` lists into `out`; see the rules at
// the top. `at` is the object's own path.
template <class Record, std::size_t N>
bool read_fields(simdjson::dom::object object, const RecordSpec<Record, N>& field_table,
                 Record& out, const Path& at, DecodeError& error) {
  std::uint64_t seen = 0;
  std::size_t guess = 0;
  for (const simdjson::dom::key_value_pair member : object) {
    const std::size_t i = field_table.find(member.key, guess);
    if (i == field_table.NOT_FOUND) continue;
    guess = i + 1;
    const Field<Record>& field = field_table.field(i);
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((seen & bit) != 0) return duplicate_field(field.key, at, error);
    seen |= bit;
    if (field.presence == Presence::Optional && member.value.is_null()) continue;
    if (!field.read(member.value, out, at.child(field.key), error)) return false;
  }
  if ((seen & field_table.required_mask()) != field_table.required_mask()) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((field_table.required_mask() & bit) != 0 && (seen & bit) == 0) {
        return missing_field(field_table.field(i).key, at, error);
      }
    }
  }
  return true;
}

// A value reader (value_readers.h shape) for a record described by `Table`:
// the value must be a JSON object.
template <const auto& Table>
bool read_record(simdjson::dom::element value,
                 typename std::remove_cvref_t<decltype(Table)>::record_type& out, const Path& at,
                 DecodeError& error) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) {
    return invalid_type(value, Table.expecting(), at, error);
  }
  return read_fields(object, Table, out, at, error);
}

}  // namespace zorvane_types_json
