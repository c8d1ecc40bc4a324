// Decoding terminal input bytes into key events.
//
// decode_one looks at the start of the unread bytes and says one of three
// things: here is a key (and how many bytes it took), skip this many bytes
// (a sequence that is not a key, or a malformed one), or the bytes end in
// the middle of a sequence (wait for the next read).
#include <array>
#include <charconv>
#include <optional>
#include <string_view>

#include "alert_monitor_tui/keys.h"
#include "zorvane_types_core/utf8.h"

namespace alert_monitor_tui::keys {

namespace {

constexpr char ESC_BYTE = '\x1b';
// A sequence still unfinished after this many bytes is garbage: drop it.
constexpr std::size_t MAX_PENDING = 64;

enum class Step { Key, Skip, Incomplete };

struct Decoded {
  Step step;
  std::size_t length = 0;
  KeyEvent key{};
};

Decoded key(std::size_t length, KeyCode code, char32_t ch = 0, std::uint8_t modifiers = NoModifiers,
            KeyKind kind = KeyKind::Press) {
  return {Step::Key, length, KeyEvent{code, ch, modifiers, kind}};
}
Decoded cursor_position(std::size_t length, unsigned row, unsigned column) {
  Decoded decoded{Step::Key, length, KeyEvent{KeyCode::CursorPosition}};
  decoded.key.row = row;
  decoded.key.column = column;
  return decoded;
}
Decoded skip(std::size_t length) {
  return {Step::Skip, length, {}};
}
Decoded incomplete() {
  return {Step::Incomplete, 0, {}};
}

Decoded character(std::size_t length, char32_t ch, std::uint8_t modifiers = NoModifiers) {
  if (ch >= U'A' && ch <= U'Z') modifiers |= Shift;
  return key(length, KeyCode::Char, ch, modifiers);
}

// One UTF-8 encoded character at the start of `in` (lead byte >= 0x80).
// An invalid piece is skipped one byte at a time.
Decoded utf8_character(std::string_view in) {
  namespace utf8 = zorvane_types_core::utf8;
  const utf8::Decoded decoded = utf8::decode(in);
  switch (decoded.status) {
    case utf8::Status::Valid:
      return character(decoded.length, decoded.code_point);
    case utf8::Status::Truncated:
      return incomplete();
    case utf8::Status::Invalid:
      break;
  }
  return skip(1);
}

// A CSI parameter: "code[:sub]" split on ':'.
struct Param {
  std::optional<unsigned> first;
  std::optional<unsigned> second;
};

std::optional<unsigned> number(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits "1;5:3" into {1}, {5, 3}. Returns nullopt when a number is
// malformed or there are too many parameters for a key.
std::optional<std::array<Param, 3>> parse_params(std::string_view text) {
  std::array<Param, 3> params{};
  std::size_t index = 0;
  while (true) {
    const auto semicolon = text.find(';');
    const auto field = text.substr(0, semicolon);
    if (index >= params.size()) return std::nullopt;
    if (!field.empty()) {
      const auto colon = field.find(':');
      params[index].first = number(field.substr(0, colon));
      if (!params[index].first && !field.substr(0, colon).empty()) return std::nullopt;
      if (colon != std::string_view::npos) {
        // Only the first sub-parameter counts (kitty's event type, or the
        // shifted key of an alternate-keys report, which is ignored).
        const auto rest = field.substr(colon + 1);
        params[index].second = number(rest.substr(0, rest.find(':')));
      }
    }
    ++index;
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
  return params;
}

// The modifier parameter of xterm and kitty: 1 + a bit mask.
std::uint8_t modifiers_of(const Param& param) {
  const unsigned value = param.first.value_or(1);
  if (value < 1) return NoModifiers;
  return static_cast<std::uint8_t>((value - 1) & 0x3F);
}

KeyKind kind_of(const Param& param) {
  switch (param.second.value_or(1)) {
    case 2:
      return KeyKind::Repeat;
    case 3:
      return KeyKind::Release;
    default:
      return KeyKind::Press;
  }
}

// The key that a character code names, as kitty reports it.
Decoded code_point_key(std::size_t length, unsigned code, std::uint8_t modifiers, KeyKind kind) {
  switch (code) {
    case 27:
      return key(length, KeyCode::Escape, 0, modifiers, kind);
    case 13:
      return key(length, KeyCode::Enter, 0, modifiers, kind);
    case 9:
      return key(length, KeyCode::Tab, 0, modifiers, kind);
    case 127:
      return key(length, KeyCode::Backspace, 0, modifiers, kind);
    default:
      break;
  }
  // Control codes, surrogates and kitty's private-use functional keys (the
  // modifier keys themselves, keypad, media) are no characters to act on.
  if (code < 0x20 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
      (code >= 0xE000 && code <= 0xF8FF)) {
    return skip(length);
  }
  char32_t ch = code;
  // Shift with a lower-case letter reports the letter itself; the key is
  // the upper-case one.
  if ((modifiers & Shift) && ch >= U'a' && ch <= U'z') ch = ch - U'a' + U'A';
  return key(length, KeyCode::Char, ch, modifiers, kind);
}

Decoded tilde_key(std::size_t length, const std::array<Param, 3>& params) {
  const unsigned code = params[0].first.value_or(0);
  const std::uint8_t modifiers = modifiers_of(params[1]);
  const KeyKind kind = kind_of(params[1]);
  // xterm's modifyOtherKeys form: CSI 27 ; modifiers ; code ~
  if (code == 27 && params[2].first) {
    return code_point_key(length, *params[2].first, modifiers, kind);
  }
  KeyCode named;
  char32_t function = 0;
  switch (code) {
    case 1:
    case 7:
      named = KeyCode::Home;
      break;
    case 2:
      named = KeyCode::Insert;
      break;
    case 3:
      named = KeyCode::Delete;
      break;
    case 4:
    case 8:
      named = KeyCode::End;
      break;
    case 5:
      named = KeyCode::PageUp;
      break;
    case 6:
      named = KeyCode::PageDown;
      break;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      named = KeyCode::Function;
      function = code - 10;
      break;
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      named = KeyCode::Function;
      function = code - 11;
      break;
    case 23:
    case 24:
      named = KeyCode::Function;
      function = code - 12;
      break;
    default:
      return skip(length);  // bracketed-paste markers and other reports
  }
  return key(length, named, function, modifiers, kind);
}

// ESC [ ... : parameters, intermediates, one final byte.
Decoded csi(std::string_view in) {
  if (in.size() < 3) return incomplete();
  if (in[2] == '[') {  // Linux console F1..F5: ESC [ [ A..E
    if (in.size() < 4) return incomplete();
    if (in[3] >= 'A' && in[3] <= 'E') return key(4, KeyCode::Function, in[3] - 'A' + 1);
    return skip(4);
  }
  if (in[2] == 'M') {  // X10 mouse report: three more bytes
    return in.size() < 6 ? incomplete() : skip(6);
  }
  std::size_t end = 2;
  while (end < in.size()) {
    const auto byte = static_cast<unsigned char>(in[end]);
    if (byte >= 0x40 && byte <= 0x7E) break;           // final byte
    if (byte < 0x20 || byte > 0x3F) return skip(end);  // malformed: drop what came before
    ++end;
  }
  if (end == in.size()) return in.size() > MAX_PENDING ? skip(in.size()) : incomplete();

  const std::size_t length = end + 1;
  const std::string_view parameters = in.substr(2, end - 2);
  const char final_byte = in[end];
  // Private sequences (SGR mouse "<", replies "?" ">" "=") are no keys.
  if (!parameters.empty() && (parameters[0] < '0' || parameters[0] > ';')) return skip(length);
  const auto params = parse_params(parameters);
  if (!params) return skip(length);
  const std::uint8_t modifiers = modifiers_of((*params)[1]);
  const KeyKind kind = kind_of((*params)[1]);

  switch (final_byte) {
    case 'A':
      return key(length, KeyCode::Up, 0, modifiers, kind);
    case 'B':
      return key(length, KeyCode::Down, 0, modifiers, kind);
    case 'C':
      return key(length, KeyCode::Right, 0, modifiers, kind);
    case 'D':
      return key(length, KeyCode::Left, 0, modifiers, kind);
    case 'H':
      return key(length, KeyCode::Home, 0, modifiers, kind);
    case 'F':
      return key(length, KeyCode::End, 0, modifiers, kind);
    case 'P':
    case 'Q':
    case 'S':
      return key(length, KeyCode::Function, final_byte - 'P' + 1, modifiers, kind);
    case 'R':
      // "CSI row ; column R" is a cursor-position report; F3 comes as
      // "CSI R" or "CSI 1 ; modifiers R".
      if (!(*params)[0].first || *(*params)[0].first == 1) {
        return key(length, KeyCode::Function, 3, modifiers, kind);
      }
      if (!(*params)[1].first || (*params)[2].first) return skip(length);
      // Rows and columns count from 1 (and row 1 is F3, above).
      if (*(*params)[0].first < 2 || *(*params)[1].first < 1) return skip(length);
      return cursor_position(length, *(*params)[0].first, *(*params)[1].first);
    case 'Z':
      return key(length, KeyCode::BackTab, 0, modifiers | Shift, kind);
    case '~':
      return tilde_key(length, *params);
    case 'u':
      if (!(*params)[0].first) return skip(length);
      return code_point_key(length, *(*params)[0].first, modifiers, kind);
    default:
      return skip(length);  // focus, other reports
  }
}

// ESC O x: the application-mode cursor and F1..F4 keys.
Decoded ss3(std::string_view in) {
  if (in.size() < 3) return incomplete();
  switch (in[2]) {
    case 'A':
      return key(3, KeyCode::Up);
    case 'B':
      return key(3, KeyCode::Down);
    case 'C':
      return key(3, KeyCode::Right);
    case 'D':
      return key(3, KeyCode::Left);
    case 'H':
      return key(3, KeyCode::Home);
    case 'F':
      return key(3, KeyCode::End);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return key(3, KeyCode::Function, in[2] - 'P' + 1);
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(in[2]);
  return skip(byte >= 0x20 && byte < 0x7F ? 3 : 2);
}

Decoded decode_one(std::string_view in) {
  const auto byte = static_cast<unsigned char>(in[0]);
  if (byte == 0x1B) {
    // A lone ESC at the end of a read: the rest of a sequence may follow.
    if (in.size() == 1) return incomplete();
    if (in[1] == '[') return csi(in);
    if (in[1] == 'O') return ss3(in);
    if (in[1] == ESC_BYTE) {
      // ESC ESC [ A is how several terminals send Alt+Up: ESC before a
      // whole sequence is Alt on that key, one key that never reads as
      // Escape. ESC ESC before anything else is the Escape key first.
      if (in.size() == 2) return incomplete();
      if (in[2] != '[' && in[2] != 'O') return key(1, KeyCode::Escape);
      Decoded inner = decode_one(in.substr(1));
      if (inner.step == Step::Incomplete) return inner;
      inner.length += 1;
      inner.key.modifiers |= Alt;
      return inner;
    }
    Decoded inner = decode_one(in.substr(1));  // ESC + key = Alt + key
    if (inner.step == Step::Incomplete) return inner;
    inner.length += 1;
    inner.key.modifiers |= Alt;
    return inner;
  }
  switch (byte) {
    case '\r':
      return key(1, KeyCode::Enter);
    case '\t':
      return key(1, KeyCode::Tab);
    case 0x7F:
      return key(1, KeyCode::Backspace);
    case 0x00:
      return key(1, KeyCode::Char, U' ', Control);
    default:
      break;
  }
  if (byte >= 0x01 && byte <= 0x1A) return key(1, KeyCode::Char, U'a' + (byte - 0x01), Control);
  if (byte >= 0x1C && byte <= 0x1F) return key(1, KeyCode::Char, U'4' + (byte - 0x1C), Control);
  if (byte >= 0x80) return utf8_character(in);
  return character(1, byte);
}

}  // namespace

bool is_quit_key(const KeyEvent& key) noexcept {
  if (key.kind != KeyKind::Press) return false;
  switch (key.code) {
    case KeyCode::Escape:
      return true;
    case KeyCode::Char:
      if (key.ch == U'q' || key.ch == U'Q') return true;
      return key.ch == U'c' && (key.modifiers & Control) != 0;
    default:
      return false;
  }
}

bool is_suspend_key(const KeyEvent& key) noexcept {
  return key.kind == KeyKind::Press && key.code == KeyCode::Char && key.ch == U'z' &&
         (key.modifiers & Control) != 0;
}

std::vector<KeyEvent> KeyDecoder::take_pending() {
  std::vector<KeyEvent> keys;
  std::string_view in(pending_);
  // Nothing more came: an ESC that starts no complete sequence is the
  // Escape key, ESC [ and ESC O are Alt with that character (as a terminal
  // sends Alt+[), and any other unfinished sequence is dropped.
  while (!in.empty() && in.front() == ESC_BYTE) {
    if (in.size() == 1 || in[1] == ESC_BYTE) {
      keys.push_back(KeyEvent{KeyCode::Escape});
      in.remove_prefix(1);
      continue;
    }
    if (in.size() == 2 && (in[1] == '[' || in[1] == 'O')) {
      const Decoded alt = character(2, static_cast<unsigned char>(in[1]), Alt);
      keys.push_back(alt.key);
    }
    break;
  }
  pending_.clear();
  return keys;
}

std::vector<KeyEvent> KeyDecoder::feed(std::span<const char> bytes) {
  pending_.append(bytes.data(), bytes.size());
  const std::string_view in(pending_);
  std::vector<KeyEvent> keys;
  std::size_t position = 0;
  while (position < in.size()) {
    const Decoded decoded = decode_one(in.substr(position));
    if (decoded.step == Step::Incomplete) {
      if (in.size() - position > MAX_PENDING) position = in.size();
      break;
    }
    if (decoded.step == Step::Key) keys.push_back(decoded.key);
    position += decoded.length;
  }
  pending_.erase(0, position);
  return keys;
}

}  // namespace alert_monitor_tui::keys
