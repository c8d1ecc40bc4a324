/*
 * Decides whether a request target carries the expected API key in its query string. The parameter
 * is first looked up and percent-decoded, then compared in a way that does not stop at the first
 * differing byte. A missing, repeated or undecodable value counts as no key.
 */
#include "api_key_check.h"

#include <cstddef>

namespace alert_feed {

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos) {
    query = query.substr(0, hash);
  }

  std::optional<std::string> found;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    const auto raw_key = pair.substr(0, eq);
    const auto raw_value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Keys are compared after decoding, so api%5Fkey and api_key are the same name and together
    // count as given twice. A key that cannot be decoded is skipped, while a bad value under the
    // wanted name ends the search.
    if (auto key = percent_decode(raw_key); key && *key == name) {
      if (found) return std::nullopt;  // given twice
      auto value = percent_decode(raw_value);
      if (!value) return std::nullopt;
      found = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return found;
}

bool constant_time_equal(std::string_view expected, std::string_view given) noexcept {
  // Every byte of `expected` is visited whatever `given` holds; the length
  // difference is folded into the same accumulator.
  volatile unsigned char difference = expected.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Positions past the end of `given` read as 0, which keeps the loop in bounds.
    const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference = difference | (static_cast<unsigned char>(expected[i]) ^ other);
  }
  return difference == 0;
}

bool request_has_api_key(std::string_view target, std::string_view expected) {
  const auto given = query_parameter(target, "api_key");
  return given && constant_time_equal(expected, *given);
}

}  // namespace alert_feed
