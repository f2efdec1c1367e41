// Runs a program with its console shown as it would be shown if the program
// ran alone, and kept: what scripts/capture runs the tool and the viewer
// through.
//
//   console_record --record FILE --events FILE [--keep-saved DIR] -- PROGRAM ARGS...
//
// When standard output and standard error are one terminal, the program's
// standard output and standard error are one pseudo-terminal of the same
// size (its output passed unchanged, without turning "\n" into "\r\n":
// the terminal below does that), so that it shows on the terminal what it
// shows when run there directly (the status line of its waits included).
// Otherwise its standard output and its standard error are two pipes,
// each passed on to the stream of the same name. Standard input is left
// alone, and the program stays in this process's group and session: what
// it reads, and the terminal's Ctrl-C, reach it as if it ran alone.
//
// FILE of --record gets the console as shown, both streams, a line at a
// time in the order the lines came: on a pseudo-terminal exactly as they
// were written; from two pipes, each line whole, in the order they were
// read. Of a line that the program rewrote with carriage returns (a status
// line) only what stands after the last one is kept, without the "erase
// to the end of the line" sequences: the line as it was left on the
// screen, and nothing at all for a status line cleared before the next
// line.
//
// FILE of --events gets one line per event, its fields separated by tabs:
//   out LINE / err LINE    a line of standard output / standard error
//   tty LINE               a line of the pseudo-terminal (either stream)
//   saved NAME CNT TYPE KEPT PATH
//                          the program's "saved PATH (cnt=N type=N)" line
//                          (standard output, or the pseudo-terminal); with
//                          --keep-saved, the file PATH was copied as it was
//                          at that moment to DIR/NAME (0600), and KEPT is
//                          "kept" or why not; without it, "-"
//   lost STREAM WHY        the stream could no longer be written (a reader
//                          gone, a terminal gone): what followed is in the
//                          record only
//   end exit N / end signal N
// Both files are made 0600 (appended to when they exist).
//
// SIGINT, SIGTERM and SIGHUP do not end this program: it passes the
// console on and keeps it until the program ends (the terminal sends them
// to the program as well). Once the program has ended, what it left
// behind is read to the end, or until nothing came for a second (a child
// of the program holding the console open).
//
// Exit status: the program's, or 128 + N when it was ended by signal N (as
// a shell reports it); 127 when it could not be started, 70 when this
// program could not set up, 64 on a usage error. --help prints the usage.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

const common::command_form form{"console_record", nullptr, false, true};
const char usage_text[] = "usage: console_record --record FILE --events FILE [--keep-saved DIR] -- PROGRAM ARGS...\n";

// The largest file a "saved" line's copy takes: a raw frame file is 38456 bytes.
constexpr std::size_t copy_limit = 1 << 20;
// A line this long is kept in pieces.
constexpr std::size_t line_limit = 1 << 16;

volatile std::sig_atomic_t stop_seen = 0;
volatile std::sig_atomic_t resized = 0;

void note_stop(int /*sig*/) { stop_seen = 1; }
void note_resize(int /*sig*/) { resized = 1; }

// One stream the program writes: where it is read, where it is passed on,
// and the line being assembled.
struct source {
    int in = -1;          // read end (pipe, or the pseudo-terminal's master)
    int out = -1;         // passed on to (1 or 2)
    const char *kind;     // its events' name: "out", "err" or "tty"
    const char *stream;   // the stream passed on to, as "lost" names it
    bool console;         // its lines may be "saved" lines
    bool lost = false;    // `out` can no longer be written
    std::string line;
};

struct keeper {
    int record = -1;
    int events = -1;
    std::string keep_dir;   // empty: no copies
};

void put_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void event(const keeper &k, const std::string &text) {
    const std::string l = text + "\n";
    put_all(k.events, l.data(), l.size());
}

// Passes bytes on; false once the stream cannot take them. While a stop
// signal is pending, a stream that takes nothing (a terminal stopped with
// Ctrl-S) is not waited for: what it cannot take is dropped.
bool pass_on(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        pollfd w{fd, POLLOUT, 0};
        const int r = poll(&w, 1, stop_seen != 0 ? 0 : -1);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return true;
        if (r < 0) return false;
        // A reader gone or a terminal hung up: the write says which.
        const ssize_t got = write(fd, p, n);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// The text left on the screen of a line rewritten with carriage returns:
// what follows the last one, without "ESC [ K" (erase to the end).
std::string as_left(const std::string &raw) {
    const std::size_t cr = raw.rfind('\r');
    std::string s = cr == std::string::npos ? raw : raw.substr(cr + 1);
    for (std::size_t at = s.find("\033[K"); at != std::string::npos; at = s.find("\033[K", at)) {
        s.erase(at, 3);
    }
    return s;
}

// Copies PATH as it is now to DIR/NAME: "kept", or why not.
std::string keep_copy(const std::string &path, const std::string &dir, const std::string &name) {
    const int in = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return std::string("cannot open it: ") + std::strerror(errno);
    struct stat st {};
    std::string why;
    std::vector<char> bytes;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (static_cast<std::size_t>(st.st_size) > copy_limit) {
        why = "larger than a frame file may be";
    } else {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t r = read(in, bytes.data() + at, bytes.size() - at);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                why = std::string("cannot read it: ") + std::strerror(errno);
                break;
            }
            if (r == 0) break;
            at += static_cast<std::size_t>(r);
        }
        bytes.resize(at);
    }
    close(in);
    if (!why.empty()) return why;
    const std::string to = dir + "/" + name;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return "cannot write " + to + ": " + std::strerror(errno);
    fchmod(out, 0600);
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t w = write(out, bytes.data() + at, bytes.size() - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            why = "cannot write " + to + ": " + std::strerror(errno);
            break;
        }
        at += static_cast<std::size_t>(w);
    }
    if (close(out) != 0 && why.empty()) why = "cannot write " + to + ": " + std::strerror(errno);
    return why.empty() ? "kept" : why;
}

// The decimal digits at `*at` (at least one) into `*out`, `*at` moved past them.
bool digits(const std::string &l, std::size_t *at, std::string *out) {
    const std::size_t from = *at;
    while (*at < l.size() && l[*at] >= '0' && l[*at] <= '9') ++*at;
    *out = l.substr(from, *at - from);
    return *at > from;
}

// "saved PATH (cnt=N type=N)": the tool's line for a file it saved.
void saved_line(const keeper &k, const std::string &l) {
    const std::string head = "saved ";
    const std::size_t open_paren = l.rfind(" (cnt=");
    if (l.compare(0, head.size(), head) != 0 || open_paren == std::string::npos || open_paren <= head.size()) {
        return;
    }
    std::size_t at = open_paren + std::strlen(" (cnt=");
    std::string cnt, type;
    if (!digits(l, &at, &cnt) || l.compare(at, 6, " type=") != 0) return;
    at += 6;
    if (!digits(l, &at, &type) || l.compare(at, std::string::npos, ")") != 0) return;
    const std::string path = l.substr(head.size(), open_paren - head.size());
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string kept = "-";
    if (!k.keep_dir.empty()) {
        kept = name.empty() || name == "." || name == ".." ? "no file name" : keep_copy(path, k.keep_dir, name);
    }
    event(k, "saved\t" + name + "\t" + cnt + "\t" + type + "\t" + kept + "\t" + path);
}

void finish_line(const keeper &k, source &s, bool tty) {
    const std::string l = tty ? as_left(s.line) : s.line;
    s.line.clear();
    const std::string rec = l + "\n";
    put_all(k.record, rec.data(), rec.size());
    event(k, std::string(s.kind) + "\t" + l);
    if (s.console) saved_line(k, l);
}

// Reads what is there; false at the end of the stream.
bool take(const keeper &k, source &s, bool tty) {
    char buf[4096];
    const ssize_t n = read(s.in, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // A pseudo-terminal's master reads EIO once no one holds its other end.
    if (n <= 0) return false;
    const auto len = static_cast<std::size_t>(n);
    if (!s.lost && !pass_on(s.out, buf, len)) {
        s.lost = true;
        event(k, std::string("lost\t") + s.stream + "\t" + std::strerror(errno));
    }
    for (std::size_t i = 0; i < len; ++i) {
        if (buf[i] == '\n') {
            finish_line(k, s, tty);
        } else {
            s.line += buf[i];
            if (s.line.size() >= line_limit) finish_line(k, s, tty);
        }
    }
    return true;
}

void copy_size(int from, int to) {
    winsize ws{};
    if (ioctl(from, TIOCGWINSZ, &ws) == 0) ioctl(to, TIOCSWINSZ, &ws);
}

bool same_terminal() {
    if (isatty(STDOUT_FILENO) != 1 || isatty(STDERR_FILENO) != 1) return false;
    struct stat out {};
    struct stat err {};
    return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

int open_file(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) std::fprintf(stderr, "console_record: %s: %s\n", path.c_str(), std::strerror(errno));
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    std::string record_path, events_path;
    keeper k;
    const std::vector<common::option> options = {
        {"--record", 0, "FILE", common::text_into(&record_path)},
        {"--events", 0, "FILE", common::text_into(&events_path)},
        {"--keep-saved", 0, "DIR", common::text_into(&k.keep_dir)},
    };
    const common::command_line line = common::read_command_line(argc, argv, options, form);
    if (const int status = common::settle(line, form, usage_text, 64); status >= 0) return status;
    if (record_path.empty() || events_path.empty() || line.rest.empty()) {
        return common::refuse(form, "--record, --events and a program after \"--\" are needed", usage_text, 64);
    }
    k.record = open_file(record_path);
    k.events = open_file(events_path);
    if (k.record < 0 || k.events < 0) return 70;

    // The handlers are set before the program starts, and are the
    // program's default actions again once it is started (an ignored
    // signal would stay ignored in it).
    struct sigaction act {};
    act.sa_handler = note_stop;
    sigemptyset(&act.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &act, nullptr);
    act.sa_handler = note_resize;
    sigaction(SIGWINCH, &act, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const bool tty = same_terminal();
    std::vector<source> sources;
    int child_out = -1, child_err = -1, master = -1;
    if (tty) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char *name = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
        child_out = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        termios t{};
        if (child_out < 0 || tcgetattr(child_out, &t) != 0) {
            std::fprintf(stderr, "console_record: no pseudo-terminal: %s\n", std::strerror(errno));
            return 70;
        }
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(child_out, TCSANOW, &t);
        copy_size(STDOUT_FILENO, master);
        child_err = child_out;
        sources.push_back({master, STDOUT_FILENO, "tty", "the terminal", true, false, {}});
    } else {
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "console_record: no pipe: %s\n", std::strerror(errno));
            return 70;
        }
        child_out = o[1];
        child_err = e[1];
        sources.push_back({o[0], STDOUT_FILENO, "out", "standard output", true, false, {}});
        sources.push_back({e[0], STDERR_FILENO, "err", "standard error", false, false, {}});
    }

    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "console_record: cannot start %s: %s\n", line.rest[0].c_str(), std::strerror(errno));
        return 70;
    }
    if (pid == 0) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGPIPE}) std::signal(sig, SIG_DFL);
        dup2(child_out, STDOUT_FILENO);
        dup2(child_err, STDERR_FILENO);
        std::vector<char *> args;
        for (const std::string &a : line.rest) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::fprintf(stderr, "console_record: cannot start %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    close(child_out);
    if (child_err != child_out) close(child_err);

    int status = 0;
    bool ended = false;
    std::vector<bool> open_sources(sources.size(), true);
    for (;;) {
        if (resized != 0 && tty) {
            resized = 0;
            copy_size(STDOUT_FILENO, master);
        }
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (open_sources[i]) {
                fds.push_back({sources[i].in, POLLIN, 0});
                which.push_back(i);
            }
        }
        if (fds.empty() && ended) break;
        // Until the program ends, its end is looked for every 100 ms; then
        // what it left is read until nothing comes for a second.
        const int r = poll(fds.data(), fds.size(), ended ? 1000 : 100);
        if (r == 0 && ended) break;
        for (std::size_t j = 0; r > 0 && j < fds.size(); ++j) {
            if ((fds[j].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !take(k, sources[which[j]], tty)) {
                open_sources[which[j]] = false;
            }
        }
        if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    }
    for (source &s : sources) {
        if (!s.line.empty()) finish_line(k, s, tty);
    }
    const bool signalled = WIFSIGNALED(status);
    const int code = signalled ? WTERMSIG(status) : WEXITSTATUS(status);
    event(k, std::string("end\t") + (signalled ? "signal " : "exit ") + std::to_string(code));
    close(k.record);
    close(k.events);
    return signalled ? 128 + code : code;
}
