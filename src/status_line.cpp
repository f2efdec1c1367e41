#include "status_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"

namespace {

// Carriage return to the line's start; erase to its end.
constexpr const char *line_start = "\r";
constexpr const char *erase_rest = "\033[K";

// The bytes of `text` that fill at most `columns` columns of the terminal:
// whole characters, each one column (the texts are Latin letters, digits
// and the ellipsis).
std::size_t fitting_bytes(const char *text, std::size_t len, unsigned columns) {
    unsigned used = 0;
    std::size_t i = 0;
    while (i < len) {
        // A UTF-8 character: its lead byte, then its continuation bytes.
        std::size_t next = i + 1;
        while (next < len && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
            ++next;
        }
        if (used == columns) {
            break;
        }
        ++used;
        i = next;
    }
    return i;
}

}  // namespace

bool status_wanted() {
    if (isatty(STDOUT_FILENO) != 1 || isatty(STDERR_FILENO) != 1) {
        return false;
    }
    struct stat out {};
    struct stat err {};
    if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0 || out.st_rdev != err.st_rdev) {
        return false;
    }
    // A terminal of unknown type, or one that cannot erase a line.
    const char *term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

void show_status(const char *text) {
    std::size_t len = std::strlen(text);
    // The last column stays free: a terminal that wraps as soon as it is
    // written would move the carriage return to the next line.
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        len = fitting_bytes(text, len, ws.ws_col - 1U);
    }
    // Standard error is written at once, before any console line that follows
    // on standard output.
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%s%.*s%s", line_start, static_cast<int>(len), text,
                                erase_rest);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
        put_text(STDERR_FILENO, line, static_cast<std::size_t>(n));
    }
}

void clear_status() {
    constexpr char clear[] = "\r\033[K";
    put_text(STDERR_FILENO, clear, sizeof clear - 1);
}
