// Hiding the password of a URL before it is shown or logged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvane_common {

// Returns `url` with the password of its user-information part
// ("scheme://user:password@host...") replaced by "***". A URL without a
// password, or text that is not such a URL, is returned unchanged.
//
// Users paste passwords without percent-encoding them, so the password is
// not taken to end at the first '/', '?' or '#': it runs from the first ':'
// after the scheme to the last '@' that is followed by something shaped like
// a host (a name or address, an optional numeric port, then the end, '/',
// '?' or '#'), or to the last '@' when none is. A raw '@' in a path or query
// may therefore hide more than the password; never less. Text without
// "scheme://" is read as if it began with the user information.
//
// A comma-separated list of URLs (the nodes of a cluster) is masked URL by
// URL: the text is split at each ',' that is followed by "scheme://".
std::string mask_url_password(std::string_view url);

// Where the password of one URL (not a list) lies, by the rules above, as
// [first, last) byte offsets into `url` (empty for "user:@host"); nullopt
// when it has none. For callers that hide other parts of a URL as well.
std::optional<std::pair<std::size_t, std::size_t>> find_url_password(std::string_view url);

}  // namespace zorvane_common
