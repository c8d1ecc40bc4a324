// Hiding the password of a URL before it is shown or logged.
#pragma once

#include <string>
#include <string_view>

namespace zorvane_common {

// Returns `url` with the password of its user-information part
// ("scheme://user:password@host...") replaced by "***". A URL without a
// password, or text that is not such a URL, is returned unchanged.
std::string mask_url_password(std::string_view url);

}  // namespace zorvane_common
