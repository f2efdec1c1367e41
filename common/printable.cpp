#include "printable.h"

#include <cstdio>
#include <cstring>

namespace common {

namespace {

// The length of the well-formed UTF-8 sequence at `p` (of `left` bytes) for
// a printable character, or 0: no overlong forms, no surrogates, nothing
// past U+10FFFF, no C1 controls.
std::size_t utf8_length(const unsigned char *p, std::size_t left) {
    const unsigned c = p[0];
    std::size_t n = 0;
    unsigned code = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        code = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        code = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        code = c & 0x07u;
    } else {
        return 0;
    }
    if (n > left) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0u) != 0x80u) return 0;
        code = code << 6 | (p[i] & 0x3Fu);
    }
    const unsigned least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code <= 0x9F) return 0;
    return n;
}

// The piece that stands for the text at `p`: written into `piece` (room for
// 5), with the bytes of the text it stands for in `used`.
std::size_t piece_at(const unsigned char *p, std::size_t left, char *piece, std::size_t *used) {
    *used = 1;
    const unsigned char c = *p;
    if (c == '\\' || c == '\n' || c == '\r' || c == '\t') {
        piece[0] = '\\';
        piece[1] = c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        return 2;
    }
    if (c >= 0x20 && c < 0x7F) {
        piece[0] = static_cast<char>(c);
        return 1;
    }
    if (const std::size_t n = utf8_length(p, left); n > 0) {
        std::memcpy(piece, p, n);
        *used = n;
        return n;
    }
    std::snprintf(piece, 5, "\\x%02x", static_cast<unsigned>(c));
    return 4;
}

}  // namespace

void escape_text(std::string_view text, char *out, std::size_t room) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t limit = room - 4;   // kept for "..." and the NUL
    std::size_t at = 0;
    for (std::size_t i = 0; i < text.size();) {
        char piece[5] = {};
        std::size_t used = 0;
        const std::size_t len = piece_at(p + i, text.size() - i, piece, &used);
        if (at + len > limit) {
            std::memcpy(out + at, "...", 4);
            return;
        }
        std::memcpy(out + at, piece, len);
        at += len;
        i += used;
    }
    out[at] = '\0';
}

std::string printable(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char piece[5] = {};
        std::size_t used = 0;
        s.append(piece, piece_at(p + i, text.size() - i, piece, &used));
        i += used;
    }
    return s;
}

}  // namespace common
