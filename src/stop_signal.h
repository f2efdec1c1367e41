// Stopping on SIGINT, SIGTERM and SIGHUP without a signal handler: the three
// signals stay blocked for the whole run, so a stop request is simply a
// pending signal, looked at between steps and woken on while waiting. Once
// the device is closed, the tool ends by that signal.
#pragma once

#include <cstdint>

// Blocks SIGINT, SIGTERM and SIGHUP for the calling thread and every thread
// it starts; one that the tool was started with ignored (nohup, a
// background job of a script) stays ignored and never stops the run.
void block_stop_signals();

// SIGINT, SIGTERM or SIGHUP when one of them is pending, else 0.
int pending_stop();

// Now, on CLOCK_MONOTONIC, in nanoseconds; the clock of every deadline.
std::int64_t monotonic_ns();

// `ms` milliseconds after the moment `from_ns`.
constexpr std::int64_t after_ms(std::int64_t from_ns, int ms) {
    return from_ns + static_cast<std::int64_t>(ms) * 1000000;
}

enum class wake { ready, timeout, stop };
enum class wait_for { reading, writing };

// Waits until `fd` is readable, or writable with wait_for::writing (fd < 0:
// no descriptor), until the moment
// `deadline_ns` (deadline_ns < 0: no time limit) or until a stop signal is
// pending, whichever comes first. The deadline is absolute and carries no
// timer slack: the wait ends when it is reached, never before. A descriptor
// that is closed or in error counts as ready: the read or write that follows
// reports it.
wake wait_until(int fd, std::int64_t deadline_ns, wait_for what = wait_for::reading);

// Sleeps until the moment `deadline_ns`, whatever signals arrive.
void sleep_until(std::int64_t deadline_ns);

// Ends the process by the stop signal `sig`, as its default action does:
// for a program that cleans up on a signal, the caller (a shell running it
// in a loop or a script) must see a death by that signal, not an exit
// status. Returns only if the signal could not end the process.
void die_by_signal(int sig);
