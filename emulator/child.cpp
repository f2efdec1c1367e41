// Starting a program against a test bed and watching its console, on pipes
// or on a pseudo-terminal.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "child.h"
#include "testbed.h"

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

    // Reaps the program if it has ended (`block`: waits until it has).
    bool reap(bool block) {
        if (exited) return true;
        int st = 0;
        rusage ru{};
        pid_t r;
        do {
            r = wait4(pid, &st, block ? 0 : WNOHANG, &ru);
        } while (r < 0 && errno == EINTR);
        if (r != pid) return false;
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
                                           const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    std::string libs;
    auto add = [&libs](const std::string &lib) {
        if (!lib.empty()) libs += (libs.empty() ? "" : ":") + lib;
    };
    for (const std::string &lib : preload) add(lib);
    if (!umockdev_dir.empty()) add("libumockdev-preload.so.0");
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) {
            add(*e + 11);
        } else if (std::strncmp(*e, "UMOCKDEV_DIR=", 13) != 0) {
            env.emplace_back(*e);
        }
    }
    if (!libs.empty()) env.push_back("LD_PRELOAD=" + libs);
    if (!umockdev_dir.empty()) env.push_back("UMOCKDEV_DIR=" + umockdev_dir);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

namespace {

// In the new process before exec, where only system calls are safe: says
// on standard error which step failed, on what and why, then ends it.
[[noreturn]] void fail_before_exec(const char *step, const char *what, int err, int status) {
    const char *why = strerrordesc_np(err);
    const char *parts[] = {"child: cannot ", step, *what != '\0' ? " " : "", what, ": ",
                           why != nullptr ? why : "unknown error", "\n"};
    for (const char *p : parts) {
        if (write(2, p, std::strlen(p)) < 0) break;
    }
    _exit(status);
}

}  // namespace

child::child(const testbed &bed, const child_options &opt) : child(bed.root_dir(), opt) {}

child::child(const child_options &opt) : child(std::string(), opt) {}

child::child(const std::string &umockdev_dir, const child_options &opt) : p_(std::make_unique<impl>()) {
    if (opt.argv.empty()) {
        throw std::invalid_argument("child: no program");
    }
    // Everything the new process needs is made before fork: the parent has
    // threads, so the child may only make system calls until exec.
    std::vector<std::string> env_s = child_environment(umockdev_dir, opt.preload, opt.env);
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

    const bool tty = opt.terminal.has_value();
    const bool in_pipe = !tty && opt.stdin_pipe && !opt.stdin_closed;
    const bool out_pipe = !tty || opt.terminal->stdout_pipe;
    const bool err_pipe = !tty || opt.terminal->stderr_pipe;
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
    if ((in_pipe && pipe2(in, O_CLOEXEC) != 0) || (out_pipe && pipe2(out, O_CLOEXEC) != 0) ||
        (err_pipe && pipe2(err, O_CLOEXEC) != 0)) {
        throw std::runtime_error("child: pipe");
    }
    const int devnull = !tty && !in_pipe && !opt.stdin_closed ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;

    p_->t_fork = now_ns();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("child: fork");
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (tty) {
            if (setsid() < 0) fail_before_exec("lead a session", "", errno, 126);
            if (ioctl(slave, TIOCSCTTY, 0) != 0) fail_before_exec("take the terminal", "", errno, 126);
            dup2(slave, 0);
        } else if (opt.stdin_closed) {
            close(0);
        } else {
            dup2(in_pipe ? in[0] : devnull, 0);
        }
        dup2(out_pipe ? out[1] : slave, 1);
        dup2(err_pipe ? err[1] : slave, 2);
        if (opt.file_size_limit >= 0) {
            const rlimit lim{static_cast<rlim_t>(opt.file_size_limit), static_cast<rlim_t>(opt.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (!opt.working_dir.empty() && chdir(opt.working_dir.c_str()) != 0) {
            fail_before_exec("enter", opt.working_dir.c_str(), errno, 126);
        }
        if (opt.gid >= 0 && setgid(static_cast<gid_t>(opt.gid)) != 0) fail_before_exec("set the group", "", errno, 126);
        if (opt.uid >= 0 && setuid(static_cast<uid_t>(opt.uid)) != 0) fail_before_exec("set the user", "", errno, 126);
        execve(argv[0], argv.data(), envp.data());
        fail_before_exec("run", argv[0], errno, errno == ENOENT ? 127 : 126);
    }
    p_->pid = pid;
    p_->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (const int fd : {in[0], out[1], err[1], devnull, slave}) {
        if (fd >= 0) close(fd);
    }
    p_->in = in[1];
    p_->streams[impl::out_s].fd = out[0];
    p_->streams[impl::err_s].fd = err[0];
    p_->streams[impl::terminal_s].fd = master;
    p_->reader = std::thread([this] { p_->read_loop(); });
}

child::~child() {
    if (!p_->exited && p_->pid > 0) {
        // Not reaped yet, so the pid is still the program's.
        kill(p_->pid, SIGKILL);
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
    if (p_->in >= 0) {
        const sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
        std::size_t at = 0;
        while (at < s.size()) {
            const ssize_t n = write(p_->in, s.data() + at, s.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::signal(SIGPIPE, old);
    }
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
            kill(p_->pid, SIGKILL);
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
