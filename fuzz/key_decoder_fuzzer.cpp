// The key decoder fed the input in reads of random sizes (the first bytes
// choose the cuts), as a terminal delivers them. Every event it reports must
// be a key it knows with a valid character (or a cursor-position report), and
// it never reports more events than it was given bytes, counting what the end
// of input makes of a sequence left unfinished.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "alert_monitor_tui/keys.h"
#include "fuzz_checks.h"

namespace keys = alert_monitor_tui::keys;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::size_t> cuts;
  for (std::uint8_t n = in.byte() % 16; n > 0; --n) cuts.push_back(in.byte() % 32);
  const std::string_view bytes = in.rest();

  keys::KeyDecoder decoder;
  std::size_t fed = 0;
  std::size_t events = 0;
  std::size_t next_cut = 0;
  while (fed < bytes.size()) {
    // Read sizes cycle through the chosen cuts; 0 stands for "the rest".
    std::size_t length = cuts.empty() ? 0 : cuts[next_cut++ % cuts.size()];
    if (length == 0 || length > bytes.size() - fed) length = bytes.size() - fed;
    for (const keys::KeyEvent& key : decoder.feed(std::span(bytes.data() + fed, length))) {
      ++events;
      fuzz::check(key.code <= keys::KeyCode::CursorPosition);
      fuzz::check(key.kind <= keys::KeyKind::Release);
      // A cursor report names a row below the first (row 1 reads as F3).
      if (key.code == keys::KeyCode::CursorPosition) fuzz::check(key.row >= 2);
      if (key.code == keys::KeyCode::Char) {
        fuzz::check(key.ch <= 0x10FFFF && !(key.ch >= 0xD800 && key.ch <= 0xDFFF));
      }
      (void)keys::is_quit_key(key);
    }
    fed += length;
  }
  // No byte follows: what is pending counts as it stands.
  for (const keys::KeyEvent& key : decoder.take_pending()) {
    ++events;
    fuzz::check(key.code <= keys::KeyCode::CursorPosition);
  }
  fuzz::check(!decoder.incomplete_pending());
  fuzz::check(events <= bytes.size());
  return 0;
}
