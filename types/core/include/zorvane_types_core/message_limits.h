// The bounds on what one received message may cost.
//
// A feed decides what it sends; these limits decide what the program keeps.
// A message body larger than MAX_MESSAGE_BYTES is refused before it is
// parsed (by every decoder's entry point, and by the WebSocket reader before
// the message is even buffered whole). Inside an accepted message, texts and
// lists are cut while they are read, so that one decoded record, and the row
// built from it, costs a few kilobytes whatever the message carried:
//
//   - a text keeps its first MAX_TEXT_BYTES bytes, cut before a character
//     that would cross the limit (never inside a UTF-8 sequence);
//   - a list keeps its first MAX_LIST_ENTRIES entries; the texts of a list of
//     texts share MAX_LIST_TEXT_BYTES bytes, and the entry that reaches that
//     budget is cut there and ends the list.
//
// Everything past a cut is still checked: a value of the wrong type anywhere
// in the message fails it exactly as before. The screen draws far less than
// these limits of every text (the headline, the widest, fills about 80
// columns), so nothing drawn is lost to a cut in practice.
#pragma once

#include <cstddef>

namespace zorvane_types_core {

inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::size_t MAX_TEXT_BYTES = 256;
inline constexpr std::size_t MAX_LIST_ENTRIES = 16;
inline constexpr std::size_t MAX_LIST_TEXT_BYTES = 512;

}  // namespace zorvane_types_core
