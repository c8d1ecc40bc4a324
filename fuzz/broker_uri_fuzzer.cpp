// The broker URI parser, on any text and on URIs built around a password:
//  - it never fails in any other words than "invalid AMQP URI...";
//  - a file path it accepts holds no NUL byte (one would end the path early);
//  - the password of "amqp://user:PASSWORD@rest" never shows in an error
//    text, unless the rest spells it too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "zorvane_common/amqp/broker_uri.h"

namespace {

using zorvane_common::amqp::parse_broker_uri;

void check_outcome(std::string_view text) {
  const auto parsed = parse_broker_uri(text);
  if (!parsed) {
    fuzz::check(parsed.error().text.starts_with("invalid AMQP URI"));
    return;
  }
  const auto& tls = parsed->tls_settings;
  for (const std::string* path : {&tls.ca_certificate_file, &tls.certificate_file, &tls.key_file}) {
    fuzz::check(path->find('\0') == std::string::npos);
  }
}

// Printable ASCII without '%': text that cannot spell a password in an error
// text other than by holding it (neither by percent-encoding it nor by an
// escape such as "\x9a" whose last digit begins it).
bool cannot_spell_a_secret(std::string_view text) {
  for (const char c : text) {
    if (c < ' ' || c > '~' || c == '%') return false;
  }
  return true;
}

// Lower-case letters only, and long enough not to be a word of an error text.
bool is_distinct_secret(std::string_view text) {
  if (text.size() < 16) return false;
  for (const char c : text) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  check_outcome(whole);

  const std::string_view password = in.text();
  const std::string_view rest = in.rest();
  const std::string uri = "amqps://user:" + std::string(password) + "@" + std::string(rest);
  check_outcome(uri);
  if (is_distinct_secret(password) && cannot_spell_a_secret(rest) &&
      rest.find(password) == std::string_view::npos) {
    const auto parsed = parse_broker_uri(uri);
    if (!parsed) fuzz::check(parsed.error().text.find(password) == std::string::npos);
  }
  return 0;
}
