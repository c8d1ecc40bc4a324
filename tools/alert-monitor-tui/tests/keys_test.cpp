/*
 * Feeds raw terminal bytes to a KeyDecoder and compares the key events that come out, then checks
 * which events is_quit_key accepts. Small builders make the expected events, and decode() stands
 * for one read followed by a pause: it feeds the bytes, then collects what the decoder had kept
 * back as possibly unfinished. Tests that split a sequence over several reads call feed()
 * themselves on one decoder, where bytes left over from one call change the meaning of the next.
 */
#include "alert_monitor_tui/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace alert_monitor_tui::keys;

KeyEvent ch(char32_t c, std::uint8_t modifiers = NoModifiers, KeyKind kind = KeyKind::Press) {
  return {KeyCode::Char, c, modifiers, kind};
}
KeyEvent named(KeyCode code, std::uint8_t modifiers = NoModifiers, KeyKind kind = KeyKind::Press) {
  return {code, 0, modifiers, kind};
}
// The key's number travels in the character field: function(5) is F5.
KeyEvent function(char32_t n, std::uint8_t modifiers = NoModifiers) {
  return {KeyCode::Function, n, modifiers, KeyKind::Press};
}

KeyEvent cursor_at(std::uint32_t row, std::uint32_t column) {
  KeyEvent report{KeyCode::CursorPosition};
  report.row = row;
  report.column = column;
  return report;
}

// One read, then a pause long enough for what is pending to count.
std::vector<KeyEvent> decode(const std::string& bytes) {
  KeyDecoder decoder;
  auto keys = decoder.feed(bytes);
  // feed() keeps a trailing ESC back, since the rest of a sequence may follow; this call settles
  // it. A lone ESC becomes Escape, ESC [ becomes Alt+[, and an unfinished ESC [ 1 ; yields
  // nothing.
  const auto rest = decoder.take_pending();
  keys.insert(keys.end(), rest.begin(), rest.end());
  return keys;
}

// Modifier parameters are one more than a bit mask with Shift 1, Alt 2 and Control 4: in ESC [ 1 ;
// 5 C the 5 is 1 + 4, so the key is Right with Control. In the invalid UTF-8 case FF is dropped,
// C3 is dropped for want of its second byte while the q after it survives, and ED A0 80 is dropped
// as an encoded surrogate.
TEST(KeyDecoder, DecodesOneReadIntoKeys) {
  const struct {
    const char* name;
    // A std::string because a case may contain a zero byte: the control bytes pass their length,
    // 4, or the literal would end before its NUL.
    std::string bytes;
    std::vector<KeyEvent> keys;
  } cases[] = {
      {"plain letters", "qQc", {ch('q'), ch('Q', Shift), ch('c')}},
      {"control bytes",
       std::string("\x03\x01\x1a\x00", 4),
       {ch('c', Control), ch('a', Control), ch('z', Control), ch(' ', Control)}},
      {"enter tab backspace",
       "\r\t\x7f",
       {named(KeyCode::Enter), named(KeyCode::Tab), named(KeyCode::Backspace)}},
      {"lone escape at the end of the read", "\x1b", {named(KeyCode::Escape)}},
      {"escape escape", "\x1b\x1b", {named(KeyCode::Escape), named(KeyCode::Escape)}},
      // urxvt, iTerm2 and Terminal.app send Alt+arrow as ESC before the
      // arrow's sequence: one key with Alt, never Escape.
      {"alt + arrow as ESC ESC [",
       "\x1b\x1b[A\x1b\x1bOB\x1b\x1b[1;5C",
       {named(KeyCode::Up, Alt), named(KeyCode::Down, Alt), named(KeyCode::Right, Alt | Control)}},
      {"escape before alt + char", "\x1b\x1bq", {named(KeyCode::Escape), ch('q', Alt)}},
      {"unfinished sequences at the end", "\x1b[", {ch('[', Alt)}},
      {"an unfinished CSI with parameters is dropped", "\x1b[1;", {}},
      {"alt + char", "\x1bq\x1b\x03", {ch('q', Alt), ch('c', Alt | Control)}},
      {"utf-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\x88", {ch(U'é'), ch(U'€'), ch(U'📈')}},
      {"invalid utf-8 is skipped", "\xff\xc3q\xed\xa0\x80x", {ch('q'), ch('x')}},
      {"arrows (CSI and SS3)",
       "\x1b[A\x1bOB\x1b[1;5C\x1b[1;3D",
       {named(KeyCode::Up), named(KeyCode::Down), named(KeyCode::Right, Control),
        named(KeyCode::Left, Alt)}},
      {"editing keys",
       "\x1b[2~\x1b[3;2~\x1b[5~\x1b[6~\x1b[H\x1b[4~",
       {named(KeyCode::Insert), named(KeyCode::Delete, Shift), named(KeyCode::PageUp),
        named(KeyCode::PageDown), named(KeyCode::Home), named(KeyCode::End)}},
      {"function keys",
       "\x1bOP\x1b[15~\x1b[24~\x1b[[E\x1b[1;5R",
       {function(1), function(5), function(12), function(5), function(3, Control)}},
      {"back tab", "\x1b[Z", {named(KeyCode::BackTab, Shift)}},
      {"kitty keys with event types",
       "\x1b[113u\x1b[113;1:2u\x1b[113;1:3u\x1b[27u\x1b[99;5u",
       {ch('q'), ch('q', NoModifiers, KeyKind::Repeat), ch('q', NoModifiers, KeyKind::Release),
        named(KeyCode::Escape), ch('c', Control)}},
      {"kitty shift upper-cases the letter", "\x1b[99;6u", {ch('C', Shift | Control)}},
      {"kitty modifier keys are no characters", "\x1b[57441;2u\x1b[57399u", {}},
      {"modifyOtherKeys", "\x1b[27;5;99~", {ch('c', Control)}},
      // Sequences that are no keys vanish whole: none of their bytes may
      // come out as Escape or q.
      {"mouse, focus, reports and paste markers",
       "\x1b[<0;10;20M\x1b[Mq!!\x1b[I\x1b[O\x1b[?1;2c\x1b[200~\x1b[201~\x1b[12R",
       {}},
      // The answer to ESC [ 6 n; row 1 is F3 with modifiers to xterm.
      {"cursor-position reports",
       "\x1b[12;40R\x1b[1;5R\x1b[0;3R\x1b[5;0R",
       {cursor_at(12, 40), function(3, Control)}},
      {"malformed CSI drops only the sequence", "\x1b[1;\x03q", {ch('c', Control), ch('q')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes), c.keys);
  }
}

TEST(KeyDecoder, SequencesCutByAReadAreCompletedByTheNext) {
  // One decoder serves the whole test, so each part has to leave nothing pending for the one after
  // it.
  KeyDecoder decoder;
  EXPECT_EQ(decoder.feed(std::string("\x1b[1;")), std::vector<KeyEvent>{});
  EXPECT_EQ(decoder.feed(std::string("5A")), std::vector<KeyEvent>{named(KeyCode::Up, Control)});
  EXPECT_EQ(decoder.feed(std::string("\x1b[")), std::vector<KeyEvent>{});
  EXPECT_EQ(decoder.feed(std::string("<35;1;2Mq")), std::vector<KeyEvent>{ch('q')});
  EXPECT_EQ(decoder.feed(std::string("\xe2\x82")), std::vector<KeyEvent>{});
  EXPECT_EQ(decoder.feed(std::string("\xac")), std::vector<KeyEvent>{ch(U'€')});
  // An arrow key split after its ESC or its ESC [, as over ssh: one Up,
  // never Escape, and no key swallowed.
  const struct {
    std::string first;
    std::string second;
    KeyEvent key;
  } splits[] = {
      {"\x1b", "[A", named(KeyCode::Up)},
      {"\x1b[", "A", named(KeyCode::Up)},
      {"\x1b\x1b", "[A", named(KeyCode::Up, Alt)},
      {"\x1b\x1b[", "A", named(KeyCode::Up, Alt)},
  };
  for (const auto& split : splits) {
    SCOPED_TRACE(split.first + split.second);
    EXPECT_EQ(decoder.feed(split.first), std::vector<KeyEvent>{});
    // Shows that bytes are held back without a decision yet; it must turn false again once the key
    // is out.
    EXPECT_TRUE(decoder.incomplete_pending());
    EXPECT_EQ(decoder.feed(split.second), std::vector<KeyEvent>{split.key});
    EXPECT_FALSE(decoder.incomplete_pending());
  }
  // A lone ESC that nothing follows is Escape, once the reader says so; the
  // next read starts afresh.
  EXPECT_EQ(decoder.feed(std::string("\x1b")), std::vector<KeyEvent>{});
  EXPECT_EQ(decoder.take_pending(), std::vector<KeyEvent>{named(KeyCode::Escape)});
  // With the ESC already handed out as Escape, these bytes are two typed characters and no longer
  // the end of an Up arrow.
  EXPECT_EQ(decoder.feed(std::string("[A")), (std::vector<KeyEvent>{ch('['), ch('A', Shift)}));
}

TEST(KeyDecoder, AnEndlessSequenceIsDroppedNotHoarded) {
  KeyDecoder decoder;
  EXPECT_EQ(decoder.feed(std::string("\x1b[") + std::string(100, '1')), std::vector<KeyEvent>{});
  // q is a valid final byte of a CSI sequence, so it would vanish here if the decoder were still
  // collecting the digits.
  EXPECT_EQ(decoder.feed(std::string("q")), std::vector<KeyEvent>{ch('q')});
}

// In the table q and Escape quit with or without modifiers, while c needs Control and must be
// lower case. Repeats and releases do not quit.
TEST(QuitRule, WhichKeysQuit) {
  const struct {
    KeyEvent key;
    bool quits;
  } cases[] = {
      {ch('q'), true},
      {ch('Q', Shift), true},
      {ch('q', Alt), true},
      {ch('q', Control | Alt | Shift | Super), true},
      {named(KeyCode::Escape), true},
      {named(KeyCode::Escape, Shift | Control), true},
      {ch('c', Control), true},
      {ch('c', Control | Alt), true},
      {ch('c'), false},
      {ch('C', Shift), false},
      {ch('C', Control | Shift), false},
      {ch('x', Control), false},
      {named(KeyCode::Enter), false},
      {function(1), false},
      {ch('q', NoModifiers, KeyKind::Repeat), false},
      {ch('q', NoModifiers, KeyKind::Release), false},
      {named(KeyCode::Escape, NoModifiers, KeyKind::Release), false},
      {ch('c', Control, KeyKind::Repeat), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_quit_key(c.key), c.quits)
        << "code " << int(c.key.code) << " ch " << int(c.key.ch) << " mods " << int(c.key.modifiers)
        << " kind " << int(c.key.kind);
  }
  // And from the bytes a terminal sends.
  for (const char* bytes : {"q", "Q", "\x1bq", "\x1b", "\x03", "\x1b[99;5u", "\x1b[27;2u"}) {
    const auto keys = decode(bytes);
    // keys[0] below needs a key to be there; ASSERT leaves the test before an empty result is
    // indexed.
    ASSERT_EQ(keys.size(), 1u) << bytes;
    EXPECT_TRUE(is_quit_key(keys[0])) << bytes;
  }
  // Here 99;6 is c with Shift and Control (1 + 1 + 4), 113;1:3 is the release of q, and the last
  // two begin with ESC but must not decode to Escape.
  for (const char* bytes : {"c", "C", "\x1b[99;6u", "\x1b[113;1:3u", "\x1b[A", "\x1bOP"}) {
    for (const auto& key : decode(bytes)) EXPECT_FALSE(is_quit_key(key)) << bytes;
  }
}

}  // namespace
