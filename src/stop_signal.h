// Stopping on SIGINT and SIGTERM without a signal handler: both signals stay
// blocked for the whole run, so a stop request is simply a pending signal,
// looked at between steps and woken on while waiting.
#pragma once

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts.
void block_stop_signals();

// SIGINT or SIGTERM when one of them is pending, else 0.
int pending_stop();

enum class wake { ready, timeout, stop };

// Waits until `fd` is readable (fd < 0: no descriptor), until `ms`
// milliseconds have passed (ms < 0: no time limit) or until a stop signal is
// pending, whichever comes first. A descriptor that is closed or in error
// counts as readable: the read that follows reports it.
wake wait_readable(int fd, int ms);

// Sleeps for `ms` milliseconds, whatever signals arrive.
void sleep_ms(int ms);
