// Wire names of payload-free enumerations.
//
// Every enumeration of the alert messages is written on the wire as a JSON
// string with a fixed, case-sensitive name. A table of those names, indexed by
// the enumerator's value, is the one source for reading and for error texts.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane_types_core {

// Returns the enumerator whose wire name equals `text` exactly (no trimming,
// no case folding), or nullopt.
template <class Enum, std::size_t N>
constexpr std::optional<Enum> from_wire_name(const std::array<std::string_view, N>& names,
                                             std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// The list of expected names as JSON readers word it:
// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string expected_wire_names(const std::string_view* names, std::size_t count);

template <std::size_t N>
std::string expected_wire_names(const std::array<std::string_view, N>& names) {
  return expected_wire_names(names.data(), N);
}

}  // namespace zorvane_types_core
