// Percent-decoding one component of a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane_common {

// Decodes each "%XX" (two hexadecimal digits, either case) of `text` into its
// byte, which may be any byte, NUL included ("%2B" → "+"). Everything else is
// kept as it is; a '+' stays '+'. Returns nullopt when a '%' is not followed
// by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace zorvane_common
