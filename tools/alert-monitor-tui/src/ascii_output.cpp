/*
 * Rewrites UTF-8 terminal output as plain ASCII, and tells from the locale whether UTF-8 is in
 * use. write() and write_frame() both pass their bytes through translate(), which refills the one
 * buffer_ by way of append_ascii(), and hand the result to target_. The view translate() returns
 * is therefore good only until the next call.
 */
#include "alert_monitor_tui/ascii_output.h"

#include <langinfo.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <new>

#include "alert_monitor_tui/terminal_text.h"
#include "zorvane_types_core/utf8.h"

namespace alert_monitor_tui::display {

namespace {

// Lower case, without '-' and '_': "UTF-8", "utf8" and "UTF_8" read alike.
std::string folded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '-' || c == '_') continue;
    // tolower() is undefined for negative values other than EOF, which a plain char above 0x7F can
    // be.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The ASCII stand-in for a box-drawing character (U+2500..U+257F).
char box_stand_in(char32_t c) noexcept {
  switch (c) {
    case U'\u2500':  // ─ light and heavy, dashed and double horizontals
    case U'\u2501':
    case U'\u2504':
    case U'\u2505':
    case U'\u2508':
    case U'\u2509':
    case U'\u254C':
    case U'\u254D':
    case U'\u2550':
    case U'\u2574':
    case U'\u2576':
    case U'\u2578':
    case U'\u257A':
      return '-';
    case U'\u2502':  // │ and its heavy, dashed and double forms
    case U'\u2503':
    case U'\u2506':
    case U'\u2507':
    case U'\u250A':
    case U'\u250B':
    case U'\u254E':
    case U'\u254F':
    case U'\u2551':
    case U'\u2575':
    case U'\u2577':
    case U'\u2579':
    case U'\u257B':
      return '|';
    default:
      return '+';  // corners, junctions, crossings
  }
}

}  // namespace

// folded() allocates, so running out of memory is caught here and reads as "not UTF-8".
bool is_utf8_codeset(std::string_view codeset) noexcept {
  try {
    return folded(codeset) == "utf8";
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool locale_is_utf8(const Environment& env) {
  if (std::setlocale(LC_ALL, "") != nullptr) {
    // Read before the next setlocale(), which may overwrite the string nl_langinfo() returned. The
    // process is left in the "C" locale, whatever it had before.
    const bool utf8 = is_utf8_codeset(nl_langinfo(CODESET));
    std::setlocale(LC_ALL, "C");
    return utf8;
  }
  // Not installed here: its name is all there is to go by.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const auto found = env.find(name);
    if (found == env.end() || found->second.empty()) continue;
    const std::string locale = folded(found->second);
    const auto dot = locale.find('.');
    // The first variable that is set and not empty decides: without a codeset in its name the
    // answer is no, even if a later one names UTF-8.
    if (dot == std::string::npos) return false;
    // "en_US.UTF-8@euro" folds to "enus.utf8@euro": dot at 4, '@' at 9, so 4 characters, "utf8".
    // Without an '@' the count is huge and substr() stops at the end.
    const std::string codeset = locale.substr(dot + 1, locale.find('@', dot) - dot - 1);
    return codeset == "utf8";
  }
  return false;
}

void append_ascii(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    // ASCII runs go across in one piece.
    const auto ascii_end = std::find_if(
        bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    const auto run = static_cast<std::size_t>(ascii_end - bytes.begin());
    out.append(bytes.data(), run);
    bytes.remove_prefix(run);
    if (bytes.empty()) break;
    // The loop relies on a length of at least 1 here, for malformed bytes too; with 0 it would
    // never end.
    const auto decoded = zorvane_types_core::utf8::decode(bytes);
    bytes.remove_prefix(decoded.length);
    if (decoded.status != zorvane_types_core::utf8::Status::Valid) {
      out += '?';
    } else if (decoded.code_point >= U'\u2500' && decoded.code_point <= U'\u257F') {
      out += box_stand_in(decoded.code_point);
    } else {
      out.append(static_cast<std::size_t>(terminal_text::scalar_cells(decoded.code_point)), '?');
    }
  }
}

std::string_view AsciiOutput::translate(std::string_view bytes) noexcept {
  buffer_.clear();
  try {
    append_ascii(buffer_, bytes);
  } catch (const std::bad_alloc&) {
    buffer_.clear();  // nothing rather than garbage
  }
  return buffer_;
}

void AsciiOutput::write(std::string_view bytes) noexcept {
  target_.write(translate(bytes));
}

void AsciiOutput::write_frame(std::string_view frame, FrameStart start) noexcept {
  target_.write_frame(translate(frame), start);
}

}  // namespace alert_monitor_tui::display
