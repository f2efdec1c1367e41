#include "stop_signal.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : stop_signals) {
        sigaddset(&set, sig);
    }
    return set;
}

timespec to_timespec(std::int64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

// A timer descriptor that becomes readable at the moment `deadline_ns`, or
// -1 when none could be made.
int deadline_timer(std::int64_t deadline_ns) {
    const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (tfd < 0) {
        return -1;
    }
    itimerspec at{};
    at.it_value = to_timespec(deadline_ns > 0 ? deadline_ns : 1);
    if (timerfd_settime(tfd, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
        close(tfd);
        return -1;
    }
    return tfd;
}

}  // namespace

void block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : stop_signals) {
        // A blocked signal is kept pending even when its action is to ignore
        // it, so an ignored one is left out: it must stay ignored.
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaddset(&set, sig);
        }
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int pending_stop() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) {
        return 0;
    }
    for (const int sig : stop_signals) {
        if (sigismember(&pending, sig) == 1) {
            return sig;
        }
    }
    return 0;
}

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

wake wait_until(int fd, std::int64_t deadline_ns, wait_for what) {
    // A signalfd is readable while a stop signal is pending; reading it is
    // never needed, so the signal stays pending until the tool ends by it.
    const sigset_t set = stop_set();
    const int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    // A poll timeout would get the kernel's timer slack (0.1 % of it, 3 ms
    // on three seconds); a timer on the absolute deadline gets none.
    const int tfd = deadline_ns >= 0 ? deadline_timer(deadline_ns) : -1;

    // Poll passes over an entry whose descriptor is negative.
    const short events = what == wait_for::writing ? POLLOUT : POLLIN;
    pollfd fds[3] = {{sfd, POLLIN, 0}, {tfd, POLLIN, 0}, {fd, events, 0}};

    wake result = wake::timeout;
    for (;;) {
        if (pending_stop() != 0) {
            result = wake::stop;
            break;
        }
        timespec left{};
        const timespec *limit = nullptr;
        if (deadline_ns >= 0) {
            const std::int64_t rest = deadline_ns - monotonic_ns();
            if (rest <= 0) {
                break;
            }
            if (tfd < 0) {
                // Without a timer, a poll timeout: late by its slack, never early.
                left = to_timespec(rest);
                limit = &left;
            }
        }
        const int n = ppoll(fds, 3, limit, nullptr);
        if (n < 0 && errno != EINTR) {
            // Without a working poll, fall back to a plain sleep.
            if (deadline_ns >= 0) {
                sleep_until(deadline_ns);
            }
            break;
        }
        if (n > 0 && fd >= 0 && fds[2].revents != 0) {
            result = wake::ready;
            break;
        }
    }
    if (tfd >= 0) {
        close(tfd);
    }
    if (sfd >= 0) {
        close(sfd);
    }
    return result;
}

void sleep_until(std::int64_t deadline_ns) {
    const timespec at = to_timespec(deadline_ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

void die_by_signal(int sig) {
    std::signal(sig, SIG_DFL);
    // Pending already, unless the tool stopped for a reason of its own.
    raise(sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}
