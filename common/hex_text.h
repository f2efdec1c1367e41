// Bytes as this project's messages and logs show them: two lower-case hex
// digits a byte, no separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace common {

// The first `n` bytes at `p` in hex when there are at most `whole` of them;
// otherwise the first `head` and "...". (The emulator's messages show up to
// 32 bytes whole, else 16; the wire log shows at most 16.)
std::string hex_text(const std::uint8_t *p, std::size_t n, std::size_t whole = 32, std::size_t head = 16);

}  // namespace common
