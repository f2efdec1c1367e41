// guest_launch: runs one program inside the test guest and keeps what it
// did, for the kernel tests on the host to judge.
//
//   guest_launch [--out DIR] [--input TEXT | --stdin-null] [--user UID]
//                [--signal NUM [--when TEXT] [--after MS]] [--limit S]
//                -- PROGRAM [ARGS...]
//
// The program runs in the current folder with standard input a pipe that
// gets TEXT ("\n" by default; "\n" in TEXT stands for a newline) and is then
// closed, or /dev/null. Its standard output and standard error go to
// DIR/stdout and DIR/stderr as they arrive. With --signal, the signal is
// sent MS ms (default 0) after standard output first shows TEXT (at once
// without --when). With --user, the program runs as that user and the group
// of the same number. After S seconds (default 60) it is killed, with what
// it started (it leads a process group of its own).
//
// DIR/result then holds one NAME=VALUE a line: status (the exit status,
// 128 + the signal that ended it, -1 when killed at the limit), signal (that
// signal, 0 for an exit), and start_ns, signal_ns (0 if none sent) and end_ns
// on CLOCK_REALTIME, the clock of the kernel's usbmon time stamps.
// Exit status 0 when the program ran, 2 for bad usage or a failed start;
// --help prints the usage, status 0.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "child.h"
#include "command_line.h"

namespace {

long long realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Milliseconds from `now` to `due`, rounded up, so that a wait of that
// length never ends before `due`; 0 once it is past.
long long ms_until(long long due, long long now) {
    return due > now ? (due - now + 999999) / 1000000 : 0;
}

const common::command_form form{"guest_launch", nullptr, false, true};

const char usage_text[] =
    "usage: guest_launch [--out DIR] [--input TEXT | --stdin-null] [--user UID]\n"
    "                    [--signal NUM [--when TEXT] [--after MS]] [--limit S] -- PROGRAM [ARGS...]\n";

std::string unescape(const char *s) {
    std::string r;
    for (; *s != '\0'; ++s) {
        if (s[0] == '\\' && s[1] == 'n') {
            r += '\n';
            ++s;
        } else {
            r += *s;
        }
    }
    return r;
}

bool write_all(int fd, const std::string &s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string out_dir = ".";
    std::string input = "\n";
    bool stdin_null = false;
    int user = -1;
    int sig = 0;
    std::string when;
    long long after_ms = 0;
    long long limit_s = 60;
    const std::vector<common::option> options = {
        {"--out", 0, "DIR", common::text_into(&out_dir)},
        {"--input", 0, "TEXT",
         [&input](const char *v) {
             input = unescape(v);
             return "";
         }},
        {"--stdin-null", 0, nullptr, common::flag_into(&stdin_null)},
        {"--user", 0, "UID", common::decimal_into(&user, 0, 2147483647)},
        {"--signal", 0, "NUM", common::decimal_into(&sig, 1, 64)},
        {"--when", 0, "TEXT", common::text_into(&when)},
        {"--after", 0, "MS", common::decimal_into(&after_ms, 0LL, 86400000LL)},
        {"--limit", 0, "S", common::decimal_into(&limit_s, 1LL, 86400LL)},
    };
    const common::command_line line = common::read_command_line(argc, argv, options, form);
    if (const int status = common::settle(line, form, usage_text, 2); status >= 0) return status;
    if (line.rest.empty()) return common::refuse(form, "no PROGRAM after \"--\"", usage_text, 2);
    // The program and its arguments, as given after "--".
    const int i = argc - static_cast<int>(line.rest.size());

    const std::string out_path = out_dir + "/stdout";
    const std::string err_path = out_dir + "/stderr";
    const int out_file = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_file = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_file < 0 || err_file < 0) {
        std::perror("guest_launch");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    // The program is started by the tests' runner: standard input a pipe
    // (or /dev/null), standard output and error on pipes.
    emu::child_options o;
    o.argv.assign(argv + i, argv + argc);
    o.stdin_pipe = !stdin_null;
    o.uid = user;
    o.gid = user;
    // The kill at the limit reaches what the program started, which would
    // otherwise hold its output open; the signal goes to the program alone.
    o.own_process_group = true;
    const long long start_ns = realtime_ns();
    std::unique_ptr<emu::child> run;
    try {
        run = std::make_unique<emu::child>(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "guest_launch: %s\n", e.what());
        return 2;
    }
    emu::child &c = *run;
    if (!stdin_null) c.write_stdin(input);
    c.close_stdin();

    // Until the program ends or the limit: its output to the files as it
    // arrives, and the signal once due.
    std::size_t out_done = 0, err_done = 0;
    auto copy_out = [&] {
        const std::string out = c.out(), err = c.err();
        write_all(out_file, out.substr(out_done));
        write_all(err_file, err.substr(err_done));
        out_done = out.size();
        err_done = err.size();
        return out;
    };
    // Due times on the monotonic clock in nanoseconds, so that the pause
    // and the limit last at least as long as asked, to the nanosecond.
    long long signal_due = sig != 0 && when.empty() ? monotonic_ns() + after_ms * 1000000LL : -1;
    long long signal_ns = 0;
    const long long deadline = monotonic_ns() + limit_s * 1000000000LL;
    for (;;) {
        const std::string out = copy_out();
        const long long now = monotonic_ns();
        if (sig != 0 && signal_due < 0 && !when.empty() && out.find(when) != std::string::npos) {
            signal_due = now + after_ms * 1000000LL;
        }
        if (!c.running() || now >= deadline) break;
        if (signal_due >= 0 && now >= signal_due && signal_ns == 0) {
            signal_ns = realtime_ns();
            c.signal(sig);
        }
        long long wait_ms = std::min(2LL, ms_until(deadline, now));
        if (signal_due >= 0 && signal_ns == 0) wait_ms = std::min(wait_ms, ms_until(signal_due, now));
        usleep(static_cast<useconds_t>(wait_ms * 1000));
    }
    // Killed if it is still running at the limit.
    const int end = c.wait(static_cast<int>(ms_until(deadline, monotonic_ns())));
    const long long end_ns = realtime_ns();
    copy_out();
    const bool killed = end == -1;
    const int status = killed ? -1 : end;
    const int term = killed ? 0 : c.term_signal();
    const std::string result_path = out_dir + "/result";
    FILE *f = std::fopen(result_path.c_str(), "w");
    if (f == nullptr) {
        std::perror("guest_launch: result");
        return 2;
    }
    std::fprintf(f, "status=%d\nsignal=%d\nstart_ns=%lld\nsignal_ns=%lld\nend_ns=%lld\n", status, term, start_ns,
                 signal_ns, end_ns);
    std::fclose(f);
    close(out_file);
    close(err_file);
    return 0;
}
