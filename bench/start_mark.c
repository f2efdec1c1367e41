// Marks when a program has been loaded: a library preloaded into it whose
// constructor notes the CLOCK_MONOTONIC time, once exec and the dynamic
// loader (libusb, libudev, the emulation's preload, ...) are done and just
// before main. At exit it writes to the file named by BENCH_START_MARK that
// time in nanoseconds and the program's peak resident memory in KiB (VmHWM:
// the ru_maxrss that wait4 gives also holds the size of the process that
// forked it, as Linux carries the old image's peak over an exec). Taking the
// mark costs the program one clock read.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long loaded_ns = -1;

__attribute__((constructor)) static void mark(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
        loaded_ns = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    }
}

__attribute__((destructor)) static void report(void) {
    const char *path = getenv("BENCH_START_MARK");
    if (path == NULL || path[0] == '\0' || loaded_ns < 0) {
        return;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    long hwm_kib = -1;
    const int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (status >= 0) {
        char buf[4096];
        const ssize_t got = read(status, buf, sizeof buf - 1);
        close(status);
        if (got > 0) {
            buf[got] = '\0';
            const char *at = strstr(buf, "VmHWM:");
            if (at != NULL) {
                hwm_kib = strtol(at + 6, NULL, 10);
            }
        }
    }
    char line[64];
    const int n = snprintf(line, sizeof line, "%lld %ld\n", loaded_ns, hwm_kib);
    if (n > 0 && write(fd, line, (size_t)n) != n) {
        // Nothing to do: the benchmark reports a missing mark.
    }
    close(fd);
}
