// The escaping of received text for the log: for any bytes and any quote
// limit, the result is inert text (valid UTF-8 without controls, so it can
// neither end the log line nor drive a terminal showing the log), no longer
// than the limit plus the size note, and the whole text when it fits.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "alert_monitor_core/text_escape.h"
#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t limit = in.value<std::uint16_t>() % 2048;
  const std::string_view text = in.rest();

  const std::string escaped = alert_monitor_core::text_escape::for_log(text, limit);
  fuzz::check(fuzz::is_valid_utf8(escaped));
  for (std::size_t i = 0; i < escaped.size();) {
    const fuzz::Scalar scalar = fuzz::decode_scalar(std::string_view(escaped).substr(i));
    fuzz::check(!fuzz::is_control(scalar.value));
    i += scalar.length;
  }
  const std::string note = fmt::format("... ({} bytes)", text.size());
  fuzz::check(escaped.size() <= limit + note.size());
  if (escaped.size() > limit) fuzz::check(escaped.ends_with(note));
  // Printable ASCII comes back as it is when it fits.
  bool plain = true;
  for (const char c : text) plain = plain && c >= 0x20 && c < 0x7F;
  if (plain && text.size() <= limit) fuzz::check(escaped == text);
  return 0;
}
