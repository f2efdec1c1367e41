// Text from outside (file names, option values, library messages) as this
// project's programs print it: a name may hold anything but '/' and NUL,
// and a newline or an escape sequence in it must not forge a line or drive
// the terminal.
//
// The rule: printable ASCII and well-formed UTF-8 of printable characters
// pass as they are; the backslash is doubled; newline, carriage return and
// tab are \n, \r and \t; every other byte (the other controls below 0x20,
// 0x7f, NUL, each byte of a C1 control U+0080 to U+009F, and each byte
// that is not part of well-formed UTF-8: overlong forms, surrogates,
// anything past U+10FFFF, a sequence cut short) is \xHH, lower-case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// `text` escaped by the rule above, whole.
std::string printable(std::string_view text);

// The same into `out`, `room` bytes (at least 4), always terminated. Text
// that does not fit ends in "..." after the last whole piece that does (an
// escape is never split); the last 3 bytes before the end are kept for it.
// Nothing on the heap.
void escape_text(std::string_view text, char *out, std::size_t room);

}  // namespace common
