#pragma once
// Bytes as they are shown in the emulator's messages and logs: lowercase
// hex, whole up to 32 bytes; a longer run shows its first 16 and "...".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace emu {

inline std::string hex_text(const std::uint8_t *p, std::size_t n) {
    std::string s;
    const std::size_t shown = n <= 32 ? n : 16;
    for (std::size_t i = 0; i < shown; ++i) {
        char h[4];
        std::snprintf(h, sizeof h, "%02x", p[i]);
        s += h;
    }
    if (shown < n) s += "...";
    return s;
}

}  // namespace emu
