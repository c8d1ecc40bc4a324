/*
 * Joins wire names, each in backquotes, into the wording that error texts use for expected values.
 */
#include "zorvane_types_core/wire_enum.h"

namespace zorvane_types_core {

std::string expected_wire_names(const std::string_view* names, std::size_t count) {
  std::string out;
  auto quoted = [&](std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  // A count of zero matches no branch and gives an empty string.
  if (count == 1) {
    quoted(names[0]);
  } else if (count == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else if (count > 2) {
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

}  // namespace zorvane_types_core
