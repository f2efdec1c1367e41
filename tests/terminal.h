// Running a program on a pseudo-terminal, as an operator's shell would: the
// program leads a session of its own whose controlling terminal is the pty,
// so it can tell a terminal from a pipe, flush typed input, and get SIGHUP
// when the terminal goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator.h"

namespace harness {

struct terminal_options {
    bool stdout_pipe = false;   // standard output on a pipe instead of the terminal
    bool stderr_pipe = false;   // standard error on a pipe instead of the terminal
};

class terminal_run {
public:
    // Starts `opt.argv` in `opt.working_dir` against `bed`, with standard
    // input, and the streams not put on pipes, on the terminal. The terminal
    // does not echo, so what it shows is what the program wrote.
    terminal_run(const emu::testbed &bed, const emu::child_options &opt, const terminal_options &t = {});
    ~terminal_run();
    terminal_run(const terminal_run &) = delete;
    terminal_run &operator=(const terminal_run &) = delete;

    // Keys typed on the terminal.
    void type(const std::string &keys);
    // Closes the terminal (the window closed, the session dropped): the
    // kernel hangs it up and sends SIGHUP to the program, its session leader.
    void hang_up();
    void signal(int sig);

    // Waits until the terminal has shown `needle`; false on timeout or exit.
    bool wait_shown(const std::string &needle, int timeout_ms);
    // The same for standard output on a pipe.
    bool wait_out(const std::string &needle, int timeout_ms);
    // Waits for the exit; the exit status, 128+signal when killed by one, or
    // -1 after killing it at the timeout.
    int wait(int timeout_ms);
    // After wait: the signal that ended the program, 0 when it exited.
    int term_signal() const;

    std::string shown() const;   // every byte the terminal received
    std::string out() const;     // standard output, when on a pipe
    std::string err() const;     // standard error, when on a pipe
    // When `needle` was first shown on the terminal; -1 if never.
    std::int64_t shown_time(const std::string &needle) const;

    struct impl;

private:
    template <class Text>
    bool wait_text(const std::string &needle, int timeout_ms, Text text) const;

    std::unique_ptr<impl> p_;
};

// The lines a terminal displays after `bytes`: a carriage return goes back
// to the line's start, where later text overwrites, and ESC [ K erases to
// the line's end; the terminal turns "\n" into "\r\n". Each line without
// its end; a last, empty line (the cursor's) is left out.
std::vector<std::string> displayed_lines(const std::string &bytes);

}  // namespace harness
