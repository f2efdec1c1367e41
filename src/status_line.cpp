#include "status_line.h"

#include <cstdio>

#include <unistd.h>

namespace {

// Carriage return to the line's start; erase to its end.
constexpr const char *line_start = "\r";
constexpr const char *erase_rest = "\033[K";

}  // namespace

bool status_wanted() { return isatty(STDERR_FILENO) == 1; }

void show_status(const char *text) {
    // Standard error is unbuffered: this reaches the terminal at once, and
    // before any console line that follows on standard output.
    std::fprintf(stderr, "%s%s%s", line_start, text, erase_rest);
}

void clear_status() { std::fprintf(stderr, "%s%s", line_start, erase_rest); }
