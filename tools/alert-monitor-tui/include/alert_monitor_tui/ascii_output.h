// The box for a terminal whose locale is not UTF-8: plain ASCII.
//
// Such a terminal shows the box-drawing characters and every other
// non-ASCII byte as garbage, often more than one cell per byte, which also
// breaks the alignment of the box. In a locale whose character set is not
// UTF-8 the display's bytes therefore pass through to_ascii on their way out:
// the box's lines become '-', '|' and '+', and every other non-ASCII
// character becomes '?' once per cell it takes, so each line keeps its 102
// columns. Escape sequences (colours, cursor moves) are ASCII and stay.
#pragma once

#include <string>
#include <string_view>

#include "alert_monitor_tui/args.h"
#include "alert_monitor_tui/terminal_output.h"

namespace alert_monitor_tui::display {

// True when the locale the environment selects has the character set UTF-8.
// Calls setlocale(LC_ALL, "") and reads nl_langinfo(CODESET), then puts the
// "C" locale back, so that nothing else (number formats above all) follows the
// user's locale. When the selected locale is not installed, the first set
// of LC_ALL, LC_CTYPE and LANG decides by its name ("...UTF-8", "...utf8").
bool locale_is_utf8(const Environment& env);

// Whether the character set `codeset` names is UTF-8 ("UTF-8", "utf8").
bool is_utf8_codeset(std::string_view codeset) noexcept;

// Appends `bytes` to `out` with each non-ASCII character replaced: the
// box-drawing characters (U+2500..U+257F) by '-' (horizontal lines), '|'
// (vertical lines) or '+' (corners and junctions); any other character by
// '?' as many times as the cells it takes (none for a combining mark); each
// invalid UTF-8 piece by one '?'. ASCII bytes are kept as they are.
void append_ascii(std::string& out, std::string_view bytes);

// Passes everything written on to `target` through append_ascii. Frames keep
// their kind, so `target` may still replace an unstarted frame.
class AsciiOutput final : public TerminalOutput {
 public:
  // `target` must outlive this output.
  explicit AsciiOutput(TerminalOutput& target) noexcept : target_(target) {}

  void write(std::string_view bytes) noexcept override;
  void write_frame(std::string_view frame, FrameStart start) noexcept override;
  void flush() noexcept override { target_.flush(); }

 private:
  // The translated bytes; kept across writes, so a steady redraw allocates
  // nothing.
  std::string_view translate(std::string_view bytes) noexcept;

  TerminalOutput& target_;
  std::string buffer_;
};

}  // namespace alert_monitor_tui::display
