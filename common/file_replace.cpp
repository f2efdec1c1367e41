/*
 * Carries the content from the caller's parts through a temporary file to its final name, in the
 * order write, sync, close, rename. The first step to fail stops the later ones, except that the
 * descriptor is closed either way. Its errno is kept before the cleanup, whose own calls could
 * overwrite it.
 */
#include "file_replace.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr int random_letters = 6;

bool write_all(int fd, const unsigned char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (w == 0) {
            // A write of 0 sets no errno, so one is chosen here: the caller returns errno, and a
            // stale 0 would read as success. Asking again could loop forever.
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Six letters or digits drawn at random after the prefix in `tmp`, from
// `at` on.
void draw_letters(char *tmp, std::size_t at) {
    constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[random_letters] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // Without the kernel's randomness, the clock's low bits; a name that
        // is taken is simply drawn again.
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::uint64_t t = (static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec)) ^
                          static_cast<std::uint64_t>(getpid());
        for (unsigned char &r : random) {
            r = static_cast<unsigned char>(t);
            // Rotates by one byte, so the six letters come from six different bytes of the clock
            // value, lowest first.
            t = t >> 8 | t << 56;
        }
    }
    for (std::size_t i = 0; i < sizeof random; ++i) {
        // The - 1 leaves out the array's NUL, so 62 characters remain: byte 61 gives '9', 62 wraps
        // to 'A'.
        tmp[at + i] = letters[random[i] % (sizeof letters - 1)];
    }
    tmp[at + sizeof random] = '\0';
}

// Creates the temporary file in `folder`, exclusively and readable by its
// owner only; -1 with errno set when it cannot be made.
int create_temporary(int folder, char *tmp, std::size_t prefix_len) {
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
        draw_letters(tmp, prefix_len);
        const int fd = openat(folder, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int replace_file(int folder, const char *name, const char *temp_prefix, const file_part *parts, int n_parts) {
    char tmp[NAME_MAX + 1];
    const std::size_t prefix_len = std::strlen(temp_prefix);
    // With a NAME_MAX of 255, a prefix of 249 just fits: six letters make 255, and the NUL takes
    // the last byte of `tmp`.
    if (prefix_len + random_letters > NAME_MAX) {
        return ENAMETOOLONG;
    }
    std::memcpy(tmp, temp_prefix, prefix_len);
    const int fd = create_temporary(folder, tmp, prefix_len);
    if (fd < 0) {
        return errno;
    }
    bool ok = true;
    for (int i = 0; i < n_parts && ok; ++i) {
        ok = write_all(fd, static_cast<const unsigned char *>(parts[i].data), parts[i].size);
    }
    ok = ok && fsync(fd) == 0;
    int err = ok ? 0 : errno;
    // A failed close counts only when nothing failed before it, so the earlier errno is the one
    // returned.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && renameat(folder, tmp, folder, name) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlinkat(folder, tmp, 0);
        return err;
    }
    return 0;
}
