// The masks that keep secrets out of the log, the screen and error reports,
// for any URL built around a secret from the fuzz input:
//  - a broker URL "scheme://user:PASSWORD@rest": mask_url_password gives
//    exactly the URL with the password replaced by "***";
//  - a WebSocket URL with an API key appended as the final URL is built:
//    mask_api_key leaves no byte of the key (as appended) in its output tail.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "alert_monitor_core/ws_url.h"
#include "alert_monitor_tui/startup.h"
#include "fuzz_checks.h"
#include "zorvane_common/url_masking.h"

namespace {

// A URL scheme: a letter, then letters, digits, '+', '-' or '.'.
bool is_scheme(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text[0])) return false;
  for (const char c : text) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view scheme = in.text();
  const std::string_view user = in.text();
  const std::string_view password = in.text();
  const std::string_view rest = in.text();
  const std::string_view key = in.rest();

  // The password is what lies between the first ':' of the user information
  // and its last '@': the scheme must be one, the user name holds no ':' or
  // '@', and neither may end the authority early. The output keeps the user and
  // hides the password; when the rest holds an '@' too, more may be hidden.
  const std::string prefix = std::string(scheme) + "://";
  if (is_scheme(scheme) && user.find_first_of(":/?#@") == std::string_view::npos &&
      password.find_first_of("/?#,") == std::string_view::npos &&
      rest.find(',') == std::string_view::npos) {  // a ',' may start another URL of a list
    const std::string url =
        prefix + std::string(user) + ":" + std::string(password) + "@" + std::string(rest);
    // The password's bytes are hidden, perhaps with more after them, never
    // fewer; what comes before them is shown as it is.
    const std::size_t first = prefix.size() + user.size() + 1;
    const auto hidden = zorvane_common::find_url_password(url);
    fuzz::check(hidden.has_value());
    fuzz::check(hidden->first == first && hidden->second >= first + password.size());
    const std::string masked = zorvane_common::mask_url_password(url);
    fuzz::check(masked == url.substr(0, first) + "***" + url.substr(hidden->second));
    if (rest.find('@') == std::string_view::npos) {
      fuzz::check(hidden->second == first + password.size());
    }
  }

  // Any base URL, any key: the appended key is the last parameter, and its
  // value is masked whole.
  const std::string base = std::string(scheme) + std::string(rest);
  const std::string final_url =
      alert_monitor_tui::startup::final_websocket_url(base, std::string(key));
  const std::string masked = alert_monitor_core::ws_consumer::mask_api_key(final_url);
  if (key.empty()) {
    fuzz::check(final_url == base);
  } else {
    fuzz::check(masked.ends_with("api_key=***"));
  }
  return 0;
}
