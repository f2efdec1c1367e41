/*
 * Untrusted text is copied one piece at a time, a piece being a plain character, a whole UTF-8
 * sequence or an escape. escape_text asks utf8_length about bytes outside ASCII and falls back to
 * a hex escape, while printable_of wraps it in a string of fixed room.
 */
#include "printable.h"

#include <cstdio>
#include <cstring>

namespace {

// The length of the valid UTF-8 sequence at `p` for a printable character,
// or 0: no overlong forms, no surrogates, nothing past U+10FFFF, no C1
// controls.
int utf8_length(const unsigned char *p) {
    const unsigned c = p[0];
    int n = 0;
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
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0u) != 0x80u) {   // also stops at the terminating NUL
            return 0;
        }
        code = code << 6 | (p[i] & 0x3Fu);
    }
    // Indexed by sequence length, this is the smallest code each length may carry: E0 80 80
    // decodes to 0, below 0x800, and is refused as overlong.
    const unsigned least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code <= 0x9F) {
        return 0;
    }
    return n;
}

}  // namespace

void escape_text(const char *text, char *out, std::size_t room) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    // `room` must be at least 4, or this unsigned subtraction wraps and the limit no longer holds.
    const std::size_t limit = room - 4;   // kept for "..." and the NUL
    std::size_t at = 0;
    while (*p != 0) {
        char piece[5] = {};
        int used = 1;
        if (*p == '\\') {
            piece[0] = '\\';
            piece[1] = '\\';
        } else if (*p == '\n' || *p == '\r' || *p == '\t') {
            piece[0] = '\\';
            piece[1] = *p == '\n' ? 'n' : *p == '\r' ? 'r' : 't';
        } else if (*p >= 0x20 && *p < 0x7F) {
            piece[0] = static_cast<char>(*p);
        } else if (const int n = utf8_length(p); n > 0) {
            std::memcpy(piece, p, static_cast<std::size_t>(n));
            used = n;
        } else {
            // Only one byte is consumed, so the next is judged afresh: E2 followed by "(" prints
            // as \xe2(.
            std::snprintf(piece, sizeof piece, "\\x%02x", static_cast<unsigned>(*p));
        }
        const std::size_t len = std::strlen(piece);
        // Pieces go in whole or not at all, so a cut never splits an escape or a character.
        if (at + len > limit) {
            std::memcpy(out + at, "...", 4);
            return;
        }
        std::memcpy(out + at, piece, len);
        at += len;
        p += used;
    }
    out[at] = '\0';
}

std::string printable_of(const char *text) {
    std::string s(printable_room, '\0');
    escape_text(text, s.data(), s.size());
    s.resize(std::strlen(s.c_str()));
    return s;
}
