#include "console.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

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

// Whether a console line was lost: see console_line_lost().
bool line_lost = false;

// Room for a line naming a path as long as a path can be.
constexpr std::size_t line_max = PATH_MAX + 256;

// A line formatted on the stack and written to `fd`, cut to the buffer if
// need be.
__attribute__((format(printf, 2, 0))) bool put_formatted(int fd, const char *format, va_list args) {
    char text[line_max];
    // The analyzer, run with the build's own compiler command, takes the
    // va_list that the caller's va_start has just set up for an
    // uninitialised one.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n > 0) {
        const std::size_t len = static_cast<std::size_t>(n) < line_max ? static_cast<std::size_t>(n) : line_max - 1;
        return put_text(fd, text, len);
    }
    return true;
}

}  // namespace

bool put_text(int fd, const char *text, std::size_t len) {
    while (len > 0) {
        const bool stopping = wait_until(fd, -1, wait_for::writing) == wake::stop;
        if (stopping && !writable_now(fd)) {
            return true;
        }
        const ssize_t w = write(fd, text, len);
        if (w < 0 && (errno == EINTR || (errno == EAGAIN && !stopping))) {
            continue;
        }
        if (w <= 0) {
            // A write that takes nothing and reports no error would be
            // tried for ever: it counts as failed.
            // After a stop signal, a failed write only drops the text, as
            // one that would wait does.
            const int err = w == 0 ? EIO : errno;
            const bool dropped = stopping || pending_stop() != 0;
            errno = err;
            return dropped;
        }
        text += w;
        len -= static_cast<std::size_t>(w);
    }
    return true;
}

// printf-style, so that the compiler checks each format against its
// arguments.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void console_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const bool written = put_formatted(STDOUT_FILENO, format, args);
    va_end(args);
    if (!written && !line_lost) {
        const int err = errno;
        line_lost = true;
        diagnostic("usb_official: standard output: %s: the console log is incomplete from here on\n",
                   std::strerror(err));
    }
}

void note_console_closed() {
    if (!line_lost) {
        line_lost = true;
        diagnostic("usb_official: standard output is closed: the console log of this run is lost\n");
    }
}

bool console_line_lost() {
    return line_lost;
}

// NOLINTNEXTLINE(cert-dcl50-cpp)
void diagnostic(const char *format, ...) {
    va_list args;
    va_start(args, format);
    put_formatted(STDERR_FILENO, format, args);
    va_end(args);
}
