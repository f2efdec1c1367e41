#include "stop_signal.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

timespec to_timespec(long long ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return ts;
}

}  // namespace

void block_stop_signals() {
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int pending_stop() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) {
        return 0;
    }
    if (sigismember(&pending, SIGINT) == 1) {
        return SIGINT;
    }
    if (sigismember(&pending, SIGTERM) == 1) {
        return SIGTERM;
    }
    return 0;
}

wake wait_readable(int fd, int ms) {
    // A signalfd is readable while a stop signal is pending; reading it is
    // never needed, so the signal stays pending for the exit status.
    const sigset_t set = stop_set();
    const int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);

    pollfd fds[2] = {{sfd, POLLIN, 0}, {fd, POLLIN, 0}};
    const nfds_t nfds = fd >= 0 ? 2 : 1;
    const long long deadline = ms < 0 ? 0 : now_ns() + static_cast<long long>(ms) * 1000000LL;

    wake result = wake::timeout;
    for (;;) {
        if (pending_stop() != 0) {
            result = wake::stop;
            break;
        }
        timespec left{};
        if (ms >= 0) {
            const long long rest = deadline - now_ns();
            if (rest <= 0) {
                break;
            }
            left = to_timespec(rest);
        }
        const int n = ppoll(fds, nfds, ms < 0 ? nullptr : &left, nullptr);
        if (n < 0 && errno != EINTR) {
            // Without a working poll, fall back to a plain sleep.
            if (ms >= 0) {
                sleep_ms(static_cast<int>((deadline - now_ns()) / 1000000LL));
            }
            break;
        }
        if (n > 0 && nfds == 2 && fds[1].revents != 0) {
            result = wake::ready;
            break;
        }
    }
    if (sfd >= 0) {
        close(sfd);
    }
    return result;
}

void sleep_ms(int ms) {
    if (ms <= 0) {
        return;
    }
    timespec left = to_timespec(static_cast<long long>(ms) * 1000000LL);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
