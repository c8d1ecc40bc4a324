// The terminal-text sanitiser and the cuts of the layout: whatever bytes come
// in, the safe form is inert text (valid UTF-8 without C0, C1 or bidi
// controls), safe text stays as it is, and a cut to a width gives the longest
// prefix, ending between two characters, that is no wider than promised.
// The plain ASCII form of the box (a locale that is not UTF-8) is ASCII
// whatever comes in, and takes as many cells as the safe text it stands for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "alert_monitor_tui/ascii_output.h"
#include "alert_monitor_tui/terminal_text.h"
#include "fuzz_checks.h"

namespace {

namespace text = alert_monitor_tui::terminal_text;

// The layout's measure of safe text and its cut to a width.
std::size_t width_of(std::string_view safe) {
  return text::cell_width(safe);
}
std::string_view cut_to(std::string_view safe, std::size_t width) {
  return text::cell_prefix(safe, width).text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t width = in.byte();
  const std::string_view raw = in.rest();

  const std::string safe = text::sanitized(raw);
  fuzz::check(fuzz::is_inert_text(safe));
  fuzz::check(text::sanitized(safe) == safe);
  std::string scratch;
  fuzz::check(text::safe_view(raw, scratch) == safe);
  if (text::is_printable_ascii(raw)) fuzz::check(safe == raw);

  const std::string_view prefix = cut_to(safe, width);
  fuzz::check(safe.starts_with(prefix));
  fuzz::check(fuzz::is_valid_utf8(prefix));
  fuzz::check(width_of(prefix) <= width);
  if (prefix.size() < safe.size()) {
    // The next character would not have fitted.
    const std::size_t next =
        fuzz::decode_scalar(std::string_view(safe).substr(prefix.size())).length;
    fuzz::check(width_of(std::string_view(safe).substr(0, prefix.size() + next)) > width);
  }
  if (width_of(safe) <= width) fuzz::check(prefix == safe);

  std::string ascii;
  alert_monitor_tui::display::append_ascii(ascii, safe);
  fuzz::check(text::is_printable_ascii(ascii));
  fuzz::check(ascii.size() == width_of(safe));
  ascii.clear();
  alert_monitor_tui::display::append_ascii(ascii, raw);
  for (const char c : ascii) fuzz::check(static_cast<unsigned char>(c) < 0x80);
  return 0;
}
