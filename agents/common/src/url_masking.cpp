#include "zorvane_common/url_masking.h"

#include <cctype>

namespace zorvane_common {
namespace {

constexpr std::string_view MASK = "***";

bool is_alpha(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of "scheme://" at the start of `text`, or 0 when there is none.
std::size_t scheme_prefix(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return text.substr(i, 3) == "://" ? i + 3 : 0;
}

// Whether `text` (what follows an '@') starts with a host: a registered
// name or IPv4 address, or an IP literal in brackets, then optionally ':'
// and digits, then the end, '/', '?' or '#'.
bool starts_with_host(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '[') {
    // An IPv6 (or future) literal: hex digits, ':', '.', and a zone id.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    for (++i; i < close; ++i) {
      const char c = text[i];
      if (!(is_alpha(c) || is_digit(c) || c == ':' || c == '.' || c == '%' || c == '-' ||
            c == '_' || c == '~')) {
        return false;
      }
    }
    i = close + 1;
  } else {
    while (i < text.size()) {
      const char c = text[i];
      if (!(is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_' || c == '~' ||
            c == '%')) {
        break;
      }
      ++i;
    }
  }
  if (i < text.size() && text[i] == ':') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  return i == text.size() || text[i] == '/' || text[i] == '?' || text[i] == '#';
}

// Masks one URL of a list.
void append_masked(std::string& out, std::string_view url) {
  const auto password = find_url_password(url);
  if (!password) {
    out.append(url);
    return;
  }
  out.append(url.substr(0, password->first));
  out.append(MASK);
  out.append(url.substr(password->second));
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_url_password(std::string_view url) {
  const std::size_t colon = url.find(':', scheme_prefix(url));
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t end = std::string_view::npos;  // the '@' that ends the password
  std::size_t last_at = std::string_view::npos;
  for (std::size_t at = url.find('@', colon); at != std::string_view::npos;
       at = url.find('@', at + 1)) {
    last_at = at;
    if (starts_with_host(url.substr(at + 1))) end = at;
  }
  if (end == std::string_view::npos) end = last_at;
  if (end == std::string_view::npos) return std::nullopt;
  return std::pair{colon + 1, end};
}

std::string mask_url_password(std::string_view url) {
  std::string masked;
  masked.reserve(url.size());
  std::size_t begin = 0;
  for (std::size_t comma = url.find(','); comma != std::string_view::npos;
       comma = url.find(',', comma + 1)) {
    if (scheme_prefix(url.substr(comma + 1)) == 0) continue;
    append_masked(masked, url.substr(begin, comma - begin));
    masked.push_back(',');
    begin = comma + 1;
  }
  append_masked(masked, url.substr(begin));
  return masked;
}

}  // namespace zorvane_common
