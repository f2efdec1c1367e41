// A program started and watched by the tests, the benchmark and
// run_emulated: against a test bed (testbed.h) or on its own, its console on
// pipes, on a pseudo-terminal or on the caller's own streams, its exit and
// what it used.
//
// The caller may have threads, so the new process makes only system calls
// between fork and exec: everything it needs is prepared before the fork.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <csignal>

#include <sys/resource.h>

#include "clock.h"

namespace emu {

class testbed;

// A pseudo-terminal for the program, as an operator's shell gives one: the
// program leads a session of its own whose controlling terminal it is, so
// it can tell a terminal from a pipe, flush typed input, and get SIGHUP
// when the terminal goes away. Standard input is on the terminal, and so
// are standard output and error unless put on pipes. The terminal does not
// echo, so what it shows is what the program wrote.
struct terminal_options {
    bool stdout_pipe = false;   // standard output on a pipe instead of the terminal
    bool stderr_pipe = false;   // standard error on a pipe instead of the terminal
    std::string term = "xterm"; // TERM, whatever this process has; "": none
    unsigned short columns = 80;   // the terminal's width (24 rows)
};

struct child_options {
    // The program and its arguments; a program name without a slash is
    // looked for in this process's PATH, as a shell does.
    std::vector<std::string> argv;
    std::string working_dir;         // "" : unchanged
    std::optional<terminal_options> terminal;   // none: standard input as below, output on pipes
    bool stdin_pipe = true;          // a pipe the parent writes; otherwise /dev/null
    // Standard input, output and error are this process's own (no pipes and
    // no terminal); a program that cannot be run then leaves the telling to
    // the caller (exec_error).
    bool inherit_streams = false;
    std::vector<int> closed;         // standard descriptors (0, 1, 2) the program starts without
    // The program leads a process group of its own, as a shell starts a
    // job; the kill at a timeout or at the end then reaches the whole group.
    bool own_process_group = false;
    std::optional<sigset_t> signal_mask;   // the signals the program starts with blocked; none: none
    int uid = -1;                    // run as this user and group, without supplementary groups
    int gid = -1;                    //   (root parent only)
    int umask = -1;                  // the program's file mode creation mask; -1: this process's
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes
    long long core_size_limit = -1;  // RLIMIT_CORE in bytes
    bool ignore_file_size_signal = false;   // SIGXFSZ ignored: a write past the limit fails with EFBIG
    bool clean_environment = false;  // only `env` (and the preloads), not this process's environment
    std::vector<std::string> env;    // NAME=value entries, in place of this process's of the same name
    std::vector<std::string> preload;   // libraries preloaded before umockdev's
};

// The environment for a program that is to reach the devices of the test
// bed in `umockdev_dir` ("": none): this process's own (none when `clean`),
// with `preload` first in LD_PRELOAD, then umockdev's preload, then whatever
// LD_PRELOAD this process has, UMOCKDEV_DIR set, and `extra` NAME=value
// entries last, each in place of an entry of the same name.
std::vector<std::string> child_environment(const std::string &umockdev_dir,
                                           const std::vector<std::string> &preload = {},
                                           const std::vector<std::string> &extra = {},
                                           bool clean = false);

struct output_chunk {
    std::int64_t t_ns;
    std::string text;
};

// A program run against a test bed (or on its own), for the tests, the
// benchmark and run_emulated: its console as it arrives (on pipes, or what
// its terminal shows), with the time of each piece, its exit, and what it
// used.
class child {
public:
    child(const testbed &bed, const child_options &opt);
    // Not against an emulated device.
    explicit child(const child_options &opt);
    ~child();
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    // Returns when the write returned (CLOCK_MONOTONIC ns).
    std::int64_t write_stdin(const std::string &s);
    void close_stdin();
    // Sends `sig` to the program (not to its group).
    void signal(int sig);
    // Waits until standard output contains `needle` `nth` times; false on
    // timeout or exit.
    bool wait_output(const std::string &needle, int timeout_ms, int nth = 1);
    // Waits for the exit; returns the exit status, 128+signal when killed by
    // one, or -1 after killing it (its group, when it has its own) at the
    // timeout.
    int wait(int timeout_ms);
    // True while the program has not ended; reaps it when it has, without
    // waiting.
    bool running();
    // Waits until the program stops (SIGTSTP, SIGSTOP); false on timeout or
    // exit.
    bool wait_stopped(int timeout_ms);
    // After the end: the wait status as waitpid gives it.
    int wait_status() const;
    // 0 once the program runs; the errno of the step that failed (exec,
    // chdir, setuid, ...) when the new process could not become it.
    int exec_error() const;
    // Just before fork, and (after wait) when the exit was seen.
    std::int64_t fork_time() const;
    std::int64_t exit_time() const;
    // After wait: the program's resource use, from wait4.
    const rusage &usage() const;
    // After wait: the signal that ended the program, 0 when it exited (so a
    // death by SIGINT tells apart from an exit status of 130).
    int term_signal() const;

    std::string out() const;   // standard output, when on a pipe
    std::string err() const;   // standard error, when on a pipe
    std::vector<output_chunk> out_chunks() const;
    // When the `nth` `needle` appeared on standard output; -1 if never.
    std::int64_t out_time(const std::string &needle, int nth = 1) const;
    int pid() const;

    // With a terminal (`child_options::terminal`); without one, nothing is
    // typed and nothing is shown.
    // Keys typed on the terminal.
    void type(const std::string &keys);
    // Closes the terminal (the window closed, the session dropped): the
    // kernel hangs it up and sends SIGHUP to the program, its session leader.
    void hang_up();
    // Waits until the terminal has shown `needle`; false on timeout, exit or
    // hang-up.
    bool wait_shown(const std::string &needle, int timeout_ms);
    std::string shown() const;   // every byte the terminal received
    // When `needle` was first shown on the terminal; -1 if never.
    std::int64_t shown_time(const std::string &needle) const;

    struct impl;

private:
    child(const std::string &umockdev_dir, const child_options &opt);
    std::unique_ptr<impl> p_;
};

// A wait status as the end of a program: its exit status, or 128 + the
// signal that ended it; -1 for neither.
int end_status(int wait_status);

}  // namespace emu
