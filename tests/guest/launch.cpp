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
// of the same number. After S seconds (default 60) it is killed.
//
// DIR/result then holds one NAME=VALUE a line: status (the exit status,
// 128 + the signal that ended it, -1 when killed at the limit), signal (that
// signal, 0 for an exit), and start_ns, signal_ns (0 if none sent) and end_ns
// on CLOCK_REALTIME, the clock of the kernel's usbmon time stamps.
// Exit status 0 when the program ran, 2 for bad usage or a failed start;
// --help prints the usage, status 0.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_line.h"

namespace {

long long realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000LL + ts.tv_nsec / 1000000;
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
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (out_file < 0 || err_file < 0 || pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        std::perror("guest_launch");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    const long long start_ns = realtime_ns();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("guest_launch: fork");
        return 2;
    }
    if (pid == 0) {
        int in = in_pipe[0];
        if (stdin_null) in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        signal(SIGPIPE, SIG_DFL);
        if (user >= 0 && (setgid(static_cast<gid_t>(user)) != 0 || setuid(static_cast<uid_t>(user)) != 0)) {
            std::perror("guest_launch: setuid");
            _exit(127);
        }
        execv(argv[i], argv + i);
        std::fprintf(stderr, "guest_launch: %s: %s\n", argv[i], std::strerror(errno));
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!stdin_null) write_all(in_pipe[1], input);
    close(in_pipe[1]);

    std::string out_text;
    long long signal_due = sig != 0 && when.empty() ? monotonic_ms() + after_ms : -1;
    long long signal_ns = 0;
    const long long deadline = monotonic_ms() + limit_s * 1000;
    bool out_open = true, err_open = true;
    char buf[4096];
    while (out_open || err_open) {
        const long long now = monotonic_ms();
        if (signal_due >= 0 && now >= signal_due && signal_ns == 0) {
            signal_ns = realtime_ns();
            kill(pid, sig);
        }
        if (now >= deadline) break;
        long long wait_ms = deadline - now;
        if (signal_due >= 0 && signal_ns == 0) wait_ms = std::max(0LL, std::min(wait_ms, signal_due - now));
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(wait_ms)) < 0 && errno != EINTR) break;
        for (int k = 0; k < 2; ++k) {
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n <= 0) {
                (k == 0 ? out_open : err_open) = false;
                continue;
            }
            write_all(k == 0 ? out_file : err_file, std::string(buf, static_cast<std::size_t>(n)));
            if (k == 0) {
                out_text.append(buf, static_cast<std::size_t>(n));
                if (sig != 0 && signal_due < 0 && !when.empty() && out_text.find(when) != std::string::npos) {
                    signal_due = monotonic_ms() + after_ms;
                }
            }
        }
    }
    int ws = 0;
    bool killed = false;
    for (;;) {
        const pid_t r = waitpid(pid, &ws, WNOHANG);
        if (r == pid) break;
        if (monotonic_ms() >= deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        usleep(2000);
    }
    const long long end_ns = realtime_ns();
    int status = -1;
    int term = 0;
    if (!killed && WIFEXITED(ws)) status = WEXITSTATUS(ws);
    if (!killed && WIFSIGNALED(ws)) {
        term = WTERMSIG(ws);
        status = 128 + term;
    }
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
