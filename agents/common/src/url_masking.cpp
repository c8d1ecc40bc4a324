#include "zorvane_common/url_masking.h"

namespace zorvane_common {

std::string mask_url_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_begin = scheme_end + 3;
  // The authority ends at the first '/', '?' or '#'; the user information is
  // what comes before its last '@' (a password may itself hold '@' unescaped).
  auto authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const auto authority = url.substr(authority_begin, authority_end - authority_begin);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);

  std::string masked;
  masked.reserve(url.size());
  masked.append(url.substr(0, authority_begin + colon + 1));
  masked.append("***");
  masked.append(url.substr(authority_begin + at));
  return masked;
}

}  // namespace zorvane_common
