// Key events: decoding the bytes a terminal sends in raw mode, and the rule
// that says which keys quit.
//
// The decoder understands plain characters (UTF-8), control bytes
// (0x01..0x1A are Control+letter, so 0x03 is Control+c), ESC followed by a
// character (Alt+character), and the CSI and SS3 sequences of cursor,
// editing and function keys, including the kitty keyboard protocol's
// "CSI code;modifiers:event u" form with its repeat and release events, and
// the cursor-position report "CSI row ; column R" for a row from 2 on (row 1
// reads as F3 with modifiers, which xterm sends the same way).
// Sequences it does not know (mouse, focus, other reports) are skipped
// whole, so their bytes never look like Escape or q.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace alert_monitor_tui::keys {

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

// Modifier bits, combinable.
enum Modifier : std::uint8_t {
  NoModifiers = 0,
  Shift = 1 << 0,
  Alt = 1 << 1,
  Control = 1 << 2,
  Super = 1 << 3,
  Hyper = 1 << 4,
  Meta = 1 << 5,
};

enum class KeyCode : std::uint8_t {
  Char,  // `ch` holds the character
  Escape,
  Enter,
  Tab,
  BackTab,
  Backspace,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  Function,  // `ch` holds the number, 1 for F1
  // No key: the terminal's answer to a cursor-position query (ESC [ 6 n),
  // in `row` and `column`.
  CursorPosition,
};

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;
  std::uint8_t modifiers = NoModifiers;
  KeyKind kind = KeyKind::Press;
  // CursorPosition only: where the cursor is, counted from 1.
  std::uint32_t row = 0;
  std::uint32_t column = 0;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// True for a press of q or Q (any modifiers), of Escape (any modifiers), or
// of c with Control held. Repeats and releases never quit; neither does C
// with Control and Shift.
bool is_quit_key(const KeyEvent& key) noexcept;

// True for a press of z with Control held: the terminal's suspend key,
// which raw mode delivers as a byte instead of a signal.
bool is_suspend_key(const KeyEvent& key) noexcept;

// How long an unfinished sequence (a lone ESC among them) waits for its
// rest before it counts as what came (a lone ESC: the Escape key). Over ssh the bytes of one arrow
// key can arrive in two reads a few milliseconds apart; a person pressing Escape and then another
// key takes far longer.
inline constexpr int ESCAPE_WAIT_MS = 50;

// Turns the bytes of successive reads into key events.
//
// A sequence that a read cuts short (a lone ESC, ESC [ or ESC O and what
// follows, a UTF-8 character) is kept and completed by the next read. When
// no further byte follows, the reader calls take_pending once ESCAPE_WAIT_MS
// have passed without input: a lone ESC is then the Escape key. ESC before
// a whole sequence (ESC ESC [ A) is that key with Alt, one key. Invalid
// UTF-8 is skipped byte by byte.
//
// Thread safety: not thread-safe; one reader.
class KeyDecoder {
 public:
  // Decodes the bytes of one read, after what an earlier read left pending.
  std::vector<KeyEvent> feed(std::span<const char> bytes);

  // True when a read ended inside a sequence that the next may complete.
  bool incomplete_pending() const noexcept { return !pending_.empty(); }

  // The wait for the rest ran out: what is pending as it stands (a lone ESC
  // is Escape, ESC [ is Alt+[; an unfinished longer sequence is dropped).
  // Nothing stays pending.
  std::vector<KeyEvent> take_pending();

 private:
  std::string pending_;
};

}  // namespace alert_monitor_tui::keys
