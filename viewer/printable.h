// Text from outside (file names, option values) as it is printed: a name
// may hold anything but '/' and NUL, and a newline or an escape sequence in
// it must not forge a line or drive the terminal.
#pragma once

#include <cstddef>
#include <string>

#include "viewer.h"

// Room for a path of `view::path_max` bytes, each escaped, and the end.
constexpr std::size_t printable_room = 4 * view::path_max + 4;

// `text` with every control character (below 0x20, 0x7f, and the C1
// controls U+0080 to U+009F), every byte that is not part of valid UTF-8
// and the backslash escaped: \n, \r, \t, \\ and \xHH. Text too long for
// the room ends in "...".
std::string printable_of(const char *text);

// The same into `out`, `room` bytes (at least 4), always terminated; the
// last 3 bytes before the end are kept for "...".
void escape_text(const char *text, char *out, std::size_t room);
