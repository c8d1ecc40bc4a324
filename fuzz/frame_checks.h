// The properties of one frame of the alert box, shared by the targets that
// build frames.
#pragma once

#include <cstdint>
#include <string_view>

#include "fuzz_checks.h"

namespace fuzz {

// `frame` holds exactly `height` lines, each starting with CR and
// erase-to-end-of-line and ending with LF. Its only escapes are CSI sequences
// with numeric parameters (cursor movement, erase, colours); every other byte
// is inert text (fuzz_checks.h), so nothing an alert carries can move the
// cursor, recolour the screen or reorder a line.
inline void check_frame(std::string_view frame, std::uint64_t height) {
  constexpr std::string_view line_start = "\r\x1b[K";
  std::uint64_t lines = 0;
  bool at_line_start = true;
  std::size_t i = 0;
  // The cursor-up sequence that returns to the top of the box comes first.
  if (frame.starts_with("\x1b[")) {
    i = 2;
    while (i < frame.size() && frame[i] >= '0' && frame[i] <= '9') ++i;
    check(i < frame.size() && frame[i] == 'A');
    ++i;
  }
  while (i < frame.size()) {
    if (at_line_start) {
      check(frame.substr(i).starts_with(line_start));
      i += line_start.size();
      at_line_start = false;
      continue;
    }
    const char c = frame[i];
    if (c == '\n') {
      ++lines;
      at_line_start = true;
      ++i;
    } else if (c == '\x1b') {
      check(i + 1 < frame.size() && frame[i + 1] == '[');
      i += 2;
      while (i < frame.size() && ((frame[i] >= '0' && frame[i] <= '9') || frame[i] == ';')) ++i;
      check(i < frame.size() && frame[i] >= 0x40 && frame[i] <= 0x7E);
      ++i;
    } else {
      const Scalar scalar = decode_scalar(frame.substr(i));
      check(scalar.length > 0 && !is_control(scalar.value) && !is_bidi_control(scalar.value));
      i += scalar.length;
    }
  }
  check(at_line_start);  // the last line is complete
  check(lines == height);
}

}  // namespace fuzz
