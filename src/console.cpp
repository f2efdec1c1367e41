#include "console.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include <poll.h>
#include <unistd.h>

#include "stop_signal.h"

namespace {

// Whether `fd` takes output right now.
bool writable_now(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int n = 0;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n != 0;   // a poll that fails leaves it to the write
}

void put_formatted(int fd, const char *format, va_list args) {
    // Room for a line naming a path as long as a path can be.
    char text[PATH_MAX + 256];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n <= 0) {
        return;
    }
    const std::size_t len = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n)
                                                                        : sizeof text - 1;
    put_text(fd, text, len);
}

}  // namespace

void put_text(int fd, const char *text, std::size_t len) {
    while (len > 0) {
        const bool stopping = wait_until(fd, -1, wait_for::writing) == wake::stop;
        if (stopping && !writable_now(fd)) {
            return;
        }
        const ssize_t w = write(fd, text, len);
        if (w < 0 && (errno == EINTR || (errno == EAGAIN && !stopping))) {
            continue;
        }
        if (w <= 0) {
            return;
        }
        text += w;
        len -= static_cast<std::size_t>(w);
    }
}

void console_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    put_formatted(STDOUT_FILENO, format, args);
    va_end(args);
}

void diagnostic(const char *format, ...) {
    va_list args;
    va_start(args, format);
    put_formatted(STDERR_FILENO, format, args);
    va_end(args);
}
