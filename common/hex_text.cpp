/*
 * Turns bytes into hex text, cutting long input to its head.
 */
#include "hex_text.h"

namespace common {

std::string hex_text(const std::uint8_t *p, std::size_t n, std::size_t whole, std::size_t head) {
    static const char digits[] = "0123456789abcdef";
    // A `head` above `n` shows all `n`, so nothing past the input is read.
    const std::size_t shown = n <= whole || head > n ? n : head;
    std::string s;
    s.reserve(2 * shown + 3);
    for (std::size_t i = 0; i < shown; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    if (shown < n) s += "...";
    return s;
}

}  // namespace common
