// Starting a program against a test bed and watching its console, on pipes
// or on a pseudo-terminal.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "child.h"

extern char **environ;

namespace emu {

struct child::impl {
    // One of the program's streams as the parent reads it.
    struct stream {
        int fd = -1;               // -1 once closed, or when the program has no such stream
        std::vector<output_chunk> chunks;
        std::string text;          // the chunks' text, joined
    };
    enum { out_s, err_s, terminal_s, stream_count };

    pid_t pid = -1;
    int pidfd = -1;            // -1 before Linux 5.3: the exit is polled for
    int in = -1;
    int wake[2] = {-1, -1};    // a byte on it asks the reader to close the terminal
    std::int64_t t_fork = 0;
    std::int64_t t_exit = 0;
    rusage usage{};
    mutable std::mutex mu;
    std::condition_variable cv;
    stream streams[stream_count];   // the fds are the reader's; the rest is under `mu`
    std::thread reader;
    bool exited = false;
    int status = 0;
    bool group = false;        // the program leads a process group of its own
    int exec_error = 0;

    // The program, and with its own group everything in that group.
    void kill_all() const { kill(group ? -pid : pid, SIGKILL); }

    void close_stream(int i, pollfd &fd) {
        std::lock_guard<std::mutex> lock(mu);
        close(fd.fd);
        fd.fd = -1;
        streams[i].fd = -1;
        cv.notify_all();
    }

    void read_loop() {
        pollfd fds[stream_count + 1];
        for (int i = 0; i < stream_count; ++i) fds[i] = {streams[i].fd, POLLIN, 0};
        fds[stream_count] = {wake[0], POLLIN, 0};
        char buf[4096];
        auto open_fds = [&fds] {
            return std::any_of(fds, fds + stream_count, [](const pollfd &f) { return f.fd >= 0; });
        };
        while (open_fds()) {
            if (poll(fds, stream_count + 1, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[stream_count].fd >= 0 && fds[stream_count].revents != 0) {
                if (fds[terminal_s].fd >= 0) close_stream(terminal_s, fds[terminal_s]);
                fds[stream_count].fd = -1;   // closed with the child, after the reader
            }
            for (int i = 0; i < stream_count; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                const std::int64_t t = now_ns();
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    // The terminal reads EIO once no one has it open.
                    close_stream(i, fds[i]);
                    continue;
                }
                std::lock_guard<std::mutex> lock(mu);
                streams[i].chunks.push_back({t, std::string(buf, static_cast<std::size_t>(n))});
                streams[i].text.append(buf, static_cast<std::size_t>(n));
                cv.notify_all();
            }
        }
        for (int i = 0; i < stream_count; ++i) {
            if (fds[i].fd >= 0) close_stream(i, fds[i]);
        }
    }

    // Reaps the program if it has ended (`block`: waits until it has); with
    // `stops`, also returns (true) when it has stopped.
    bool reap(bool block, bool stops = false) {
        if (exited) return true;
        int st = 0;
        rusage ru{};
        pid_t r;
        do {
            r = wait4(pid, &st, (block ? 0 : WNOHANG) | (stops ? WUNTRACED : 0), &ru);
        } while (r < 0 && errno == EINTR);
        if (r != pid) return false;
        if (WIFSTOPPED(st)) return true;
        t_exit = now_ns();
        usage = ru;
        status = st;
        exited = true;
        return true;
    }

    bool wait_text(int s, const std::string &needle, int timeout_ms, int nth);
    std::int64_t text_time(int s, const std::string &needle, int nth) const;
};

namespace {

// Where the `nth` occurrence of `needle` ends in `text`; npos if absent.
std::size_t nth_end(const std::string &text, const std::string &needle, int nth) {
    std::size_t at = 0;
    for (int k = 0; k < nth; ++k) {
        const std::size_t found = text.find(needle, at);
        if (found == std::string::npos) return std::string::npos;
        at = found + needle.size();
    }
    return at;
}

}  // namespace

std::vector<std::string> child_environment(const std::string &umockdev_dir,
                                           const std::vector<std::string> &preload,
                                           const std::vector<std::string> &extra, bool clean) {
    std::vector<std::string> env;
    std::string libs;
    auto add = [&libs](const std::string &lib) {
        if (!lib.empty()) libs += (libs.empty() ? "" : ":") + lib;
    };
    // The first of two entries of one name is the one a program gets.
    auto replaced = [&extra](const char *entry) {
        return std::any_of(extra.begin(), extra.end(), [entry](const std::string &e) {
            const std::size_t eq = e.find('=');
            return eq != std::string::npos && std::strncmp(entry, e.c_str(), eq + 1) == 0;
        });
    };
    for (const std::string &lib : preload) add(lib);
    if (!umockdev_dir.empty()) add("libumockdev-preload.so.0");
    for (char **e = clean ? nullptr : environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) {
            add(*e + 11);
        } else if (std::strncmp(*e, "UMOCKDEV_DIR=", 13) != 0 && !replaced(*e)) {
            env.emplace_back(*e);
        }
    }
    if (!libs.empty()) env.push_back("LD_PRELOAD=" + libs);
    if (!umockdev_dir.empty()) env.push_back("UMOCKDEV_DIR=" + umockdev_dir);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

namespace {

// In the new process before exec, where only system calls are safe: sends
// the parent `err` on `report`, says on standard error (unless `quiet`)
// which step failed, on what and why, then ends the process.
[[noreturn]] void fail_before_exec(int report, bool quiet, const char *step, const char *what, int err,
                                   int status) {
    if (write(report, &err, sizeof err) < 0) {
        // The parent then sees the exit status alone.
    }
    if (!quiet) {
        const char *why = strerrordesc_np(err);
        const char *parts[] = {"child: cannot ", step, *what != '\0' ? " " : "", what, ": ",
                               why != nullptr ? why : "unknown error", "\n"};
        for (const char *p : parts) {
            if (write(2, p, std::strlen(p)) < 0) break;
        }
    }
    _exit(status);
}

// The paths to try for `program`, as execvp tries them: the name itself
// when it holds a slash, else each folder of this process's PATH in turn.
std::vector<std::string> exec_candidates(const std::string &program) {
    if (program.find('/') != std::string::npos) return {program};
    const char *env = std::getenv("PATH");
    const std::string path = env != nullptr ? env : "/bin:/usr/bin";
    std::vector<std::string> out;
    for (std::size_t at = 0;;) {
        const std::size_t colon = path.find(':', at);
        const std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        out.push_back((dir.empty() ? "." : dir) + "/" + program);
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    return out;
}

// A write to a pipe whose reader is gone fails with EPIPE instead of
// raising SIGPIPE, without touching the disposition other threads see: the
// signal is blocked in this thread for the write and a SIGPIPE it raised is
// taken back.
bool write_without_sigpipe(int fd, const char *data, std::size_t size) {
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    bool ok = true;
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = write(fd, data + at, size - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno == EPIPE && !was_pending) {
                const timespec now{0, 0};
                while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
                }
            }
            ok = false;
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return ok;
}

}  // namespace

child::child(const child_options &opt) : child(std::string(), opt) {}

child::child(const std::string &umockdev_dir, const child_options &opt) : p_(std::make_unique<impl>()) {
    if (opt.argv.empty()) {
        throw std::invalid_argument("child: no program");
    }
    // Everything the new process needs is made before fork: the parent has
    // threads, so the child may only make system calls until exec.
    std::vector<std::string> env_s =
        child_environment(umockdev_dir, opt.preload, opt.env, opt.clean_environment);
    if (opt.terminal.has_value()) {
        // The terminal's type is the terminal's, not that of this process's own.
        std::erase_if(env_s, [](const std::string &e) { return e.rfind("TERM=", 0) == 0; });
        if (!opt.terminal->term.empty()) env_s.push_back("TERM=" + opt.terminal->term);
    }
    std::vector<char *> envp, argv;
    for (std::string &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = opt.argv;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> paths = exec_candidates(opt.argv[0]);
    // A file that is found but is no binary and names no interpreter is
    // run by the shell, as execvp does.
    std::vector<char *> sh_argv = {const_cast<char *>("/bin/sh"), nullptr};
    sh_argv.insert(sh_argv.end(), argv.begin() + 1, argv.end());

    bool closed[3] = {false, false, false};
    for (const int fd : opt.closed) {
        if (fd >= 0 && fd < 3) closed[fd] = true;
    }
    const bool tty = opt.terminal.has_value() && !opt.inherit_streams;
    const bool own = opt.inherit_streams;
    const bool in_pipe = !own && !tty && opt.stdin_pipe && !closed[0];
    const bool out_pipe = !own && !closed[1] && (!tty || opt.terminal->stdout_pipe);
    const bool err_pipe = !own && !closed[2] && (!tty || opt.terminal->stderr_pipe);
    int master = -1, slave = -1;
    if (tty) {
        termios tio{};
        cfmakeraw(&tio);
        tio.c_iflag = ICRNL;
        tio.c_oflag = OPOST | ONLCR;
        tio.c_lflag = ISIG | ICANON;     // a line discipline as a shell leaves it, without echo
        tio.c_cflag = CS8 | CREAD;
        tio.c_cc[VINTR] = 3;
        tio.c_cc[VEOF] = 4;
        tio.c_cc[VMIN] = 1;
        cfsetspeed(&tio, B38400);
        winsize ws{24, opt.terminal->columns, 0, 0};
        if (openpty(&master, &slave, nullptr, &tio, &ws) != 0) throw std::runtime_error("child: openpty");
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        if (pipe2(p_->wake, O_CLOEXEC) != 0) throw std::runtime_error("child: pipe");
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // The new process tells why it could not become the program through
    // `report`; it closes unwritten at a successful exec.
    int report[2] = {-1, -1};
    if ((in_pipe && pipe2(in, O_CLOEXEC) != 0) || (out_pipe && pipe2(out, O_CLOEXEC) != 0) ||
        (err_pipe && pipe2(err, O_CLOEXEC) != 0) || pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error("child: pipe");
    }
    const int devnull =
        !own && !tty && !in_pipe && !closed[0] ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    // Where each standard descriptor comes from; -1: left as it is.
    const int source[3] = {tty ? slave : in_pipe ? in[0] : devnull, out_pipe ? out[1] : slave,
                           err_pipe ? err[1] : slave};
    const bool quiet = opt.inherit_streams;
    sigset_t mask;
    sigemptyset(&mask);
    if (opt.signal_mask.has_value()) mask = *opt.signal_mask;

    p_->group = opt.own_process_group;
    p_->t_fork = now_ns();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("child: fork");
    }
    if (pid == 0) {
        const int r = report[1];
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        // This process may ignore SIGPIPE (GLib does); the program gets it back.
        ::signal(SIGPIPE, SIG_DFL);
        if (opt.ignore_file_size_signal) ::signal(SIGXFSZ, SIG_IGN);
        if (opt.own_process_group && setpgid(0, 0) != 0) fail_before_exec(r, quiet, "lead a process group", "", errno, 126);
        if (tty) {
            if (setsid() < 0) fail_before_exec(r, quiet, "lead a session", "", errno, 126);
            if (ioctl(slave, TIOCSCTTY, 0) != 0) fail_before_exec(r, quiet, "take the terminal", "", errno, 126);
        }
        for (int fd = 0; fd < 3; ++fd) {
            if (closed[fd]) {
                close(fd);
            } else if (!own && source[fd] >= 0) {
                dup2(source[fd], fd);
            }
        }
        if (opt.umask >= 0) ::umask(static_cast<mode_t>(opt.umask));
        if (opt.file_size_limit >= 0) {
            const rlimit lim{static_cast<rlim_t>(opt.file_size_limit), static_cast<rlim_t>(opt.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (opt.core_size_limit >= 0) {
            const rlimit lim{static_cast<rlim_t>(opt.core_size_limit), static_cast<rlim_t>(opt.core_size_limit)};
            setrlimit(RLIMIT_CORE, &lim);
        }
        if (!opt.working_dir.empty() && chdir(opt.working_dir.c_str()) != 0) {
            fail_before_exec(r, quiet, "enter", opt.working_dir.c_str(), errno, 126);
        }
        if ((opt.uid >= 0 || opt.gid >= 0) && setgroups(0, nullptr) != 0) {
            fail_before_exec(r, quiet, "drop the groups", "", errno, 126);
        }
        if (opt.gid >= 0 && setgid(static_cast<gid_t>(opt.gid)) != 0) fail_before_exec(r, quiet, "set the group", "", errno, 126);
        if (opt.uid >= 0 && setuid(static_cast<uid_t>(opt.uid)) != 0) fail_before_exec(r, quiet, "set the user", "", errno, 126);
        // As execvp: a folder where it is not, or that cannot be searched,
        // sends on to the next; a found file that cannot be run is EACCES
        // unless a later folder has one that runs.
        int failure = ENOENT;
        for (std::string &path : paths) {
            execve(path.c_str(), argv.data(), envp.data());
            const int e = errno;
            if (e == ENOEXEC) {
                sh_argv[1] = path.data();
                execve(sh_argv[0], sh_argv.data(), envp.data());
            }
            if (e == EACCES) {
                failure = EACCES;
            } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
                failure = e;
                break;
            }
        }
        fail_before_exec(r, quiet, "run", argv[0], failure, failure == ENOENT ? 127 : 126);
    }
    if (opt.own_process_group) {
        // Both sides set it, so that it holds whichever runs first.
        setpgid(pid, pid);
    }
    p_->pid = pid;
    p_->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (const int fd : {in[0], out[1], err[1], devnull, slave, report[1]}) {
        if (fd >= 0) close(fd);
    }
    int told = 0;
    ssize_t n;
    while ((n = read(report[0], &told, sizeof told)) < 0 && errno == EINTR) {
    }
    p_->exec_error = n == static_cast<ssize_t>(sizeof told) ? told : 0;
    close(report[0]);
    p_->in = in[1];
    p_->streams[impl::out_s].fd = out[0];
    p_->streams[impl::err_s].fd = err[0];
    p_->streams[impl::terminal_s].fd = master;
    if (out[0] >= 0 || err[0] >= 0 || master >= 0) p_->reader = std::thread([this] { p_->read_loop(); });
}

child::~child() {
    if (!p_->exited && p_->pid > 0) {
        // Not reaped yet, so the pid is still the program's.
        p_->kill_all();
        p_->reap(true);
    }
    if (p_->in >= 0) close(p_->in);
    // What the program left running may keep the terminal open.
    hang_up();
    if (p_->reader.joinable()) p_->reader.join();
    for (const int fd : {p_->wake[0], p_->wake[1], p_->pidfd}) {
        if (fd >= 0) close(fd);
    }
}

std::int64_t child::write_stdin(const std::string &s) {
    if (p_->in >= 0) write_without_sigpipe(p_->in, s.data(), s.size());
    return now_ns();
}

void child::close_stdin() {
    if (p_->in >= 0) {
        close(p_->in);
        p_->in = -1;
    }
}

void child::signal(int sig) {
    if (!p_->exited) kill(p_->pid, sig);
}

bool child::impl::wait_text(int s, const std::string &needle, int timeout_ms, int nth) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
        if (nth_end(streams[s].text, needle, nth) != std::string::npos) return true;
        if (streams[s].fd < 0 || std::chrono::steady_clock::now() >= deadline) return false;
        // Woken by new output; now and then to see whether the program ended
        // while something else holds the stream open.
        cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        if (!exited) {
            lock.unlock();
            const bool ended = reap(false);
            lock.lock();
            if (ended) {
                lock.unlock();
                if (reader.joinable()) reader.join();
                lock.lock();
                return nth_end(streams[s].text, needle, nth) != std::string::npos;
            }
        }
    }
}

bool child::wait_output(const std::string &needle, int timeout_ms, int nth) {
    return p_->wait_text(impl::out_s, needle, timeout_ms, nth);
}

bool child::wait_shown(const std::string &needle, int timeout_ms) {
    return p_->wait_text(impl::terminal_s, needle, timeout_ms, 1);
}

int child::wait(int timeout_ms) {
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000LL;
    bool killed = false;
    while (!p_->exited) {
        const std::int64_t left = deadline - now_ns();
        if (left <= 0) {
            p_->kill_all();
            p_->reap(true);
            killed = true;
            break;
        }
        if (p_->pidfd >= 0) {
            // Woken the moment the program ends, so that its exit time is exact.
            pollfd pf{p_->pidfd, POLLIN, 0};
            if (poll(&pf, 1, static_cast<int>(left / 1000000LL) + 1) > 0) p_->reap(true);
        } else if (!p_->reap(false)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (p_->reader.joinable()) p_->reader.join();
    return killed ? -1 : end_status(p_->status);
}

bool child::running() { return !p_->reap(false); }

bool child::wait_stopped(int timeout_ms) {
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000LL;
    while (!p_->exited && now_ns() < deadline) {
        if (p_->reap(false, true)) return !p_->exited;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int child::wait_status() const { return p_->status; }

int child::exec_error() const { return p_->exec_error; }

int end_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

int child::term_signal() const {
    return p_->exited && WIFSIGNALED(p_->status) ? WTERMSIG(p_->status) : 0;
}

std::int64_t child::fork_time() const { return p_->t_fork; }

std::int64_t child::exit_time() const { return p_->t_exit; }

const rusage &child::usage() const { return p_->usage; }

std::string child::out() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->streams[impl::out_s].text;
}

std::string child::err() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->streams[impl::err_s].text;
}

std::string child::shown() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->streams[impl::terminal_s].text;
}

std::vector<output_chunk> child::out_chunks() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->streams[impl::out_s].chunks;
}

std::int64_t child::impl::text_time(int s, const std::string &needle, int nth) const {
    std::lock_guard<std::mutex> lock(mu);
    const std::size_t end = nth_end(streams[s].text, needle, nth);
    if (end == std::string::npos) return -1;
    std::size_t seen = 0;
    for (const output_chunk &c : streams[s].chunks) {
        seen += c.text.size();
        if (seen >= end) return c.t_ns;
    }
    return -1;
}

std::int64_t child::out_time(const std::string &needle, int nth) const {
    return p_->text_time(impl::out_s, needle, nth);
}

std::int64_t child::shown_time(const std::string &needle) const {
    return p_->text_time(impl::terminal_s, needle, 1);
}

void child::type(const std::string &keys) {
    std::lock_guard<std::mutex> lock(p_->mu);
    const int master = p_->streams[impl::terminal_s].fd;
    std::size_t at = 0;
    while (master >= 0 && at < keys.size()) {
        const ssize_t n = write(master, keys.data() + at, keys.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
}

void child::hang_up() {
    {
        std::lock_guard<std::mutex> lock(p_->mu);
        if (p_->wake[1] < 0 || p_->streams[impl::terminal_s].fd < 0) return;
    }
    // The reader closes it: a terminal closed while it is polled for stays
    // open until the poll ends.
    const char c = 'x';
    if (write(p_->wake[1], &c, 1) != 1) return;
    std::unique_lock<std::mutex> lock(p_->mu);
    p_->cv.wait(lock, [this] { return p_->streams[impl::terminal_s].fd < 0; });
}

int child::pid() const { return p_->pid; }

}  // namespace emu
