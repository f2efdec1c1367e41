// Starting a program against a test bed and watching its console.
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
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulator.h"

extern char **environ;

namespace emu {

struct child::impl {
    pid_t pid = -1;
    int pidfd = -1;            // -1 before Linux 5.3: the exit is polled for
    int in = -1;
    int out = -1;
    int err = -1;
    std::int64_t t_fork = 0;
    std::int64_t t_exit = 0;
    rusage usage{};
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<output_chunk> out_chunks;
    std::string out_text;      // the chunks' text, joined
    std::string err_text;
    bool out_closed = false;
    std::thread reader;
    bool exited = false;
    int status = 0;

    void read_loop() {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open_fds = 2;
        char buf[4096];
        while (open_fds > 0) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                const std::int64_t t = now_ns();
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard<std::mutex> lock(mu);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                    if (i == 0) out_closed = true;
                } else if (i == 0) {
                    out_chunks.push_back({t, std::string(buf, static_cast<std::size_t>(n))});
                    out_text.append(buf, static_cast<std::size_t>(n));
                } else {
                    err_text.append(buf, static_cast<std::size_t>(n));
                }
                cv.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mu);
        out_closed = true;
        cv.notify_all();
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
    std::vector<char *> envp, argv;
    for (std::string &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = opt.argv;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("child: pipe");
    }
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);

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
        if (opt.stdin_closed) {
            close(0);
        } else {
            dup2(opt.stdin_pipe ? in[0] : devnull, 0);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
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
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (devnull >= 0) close(devnull);
    p_->in = in[1];
    p_->out = out[0];
    p_->err = err[0];
    if (!opt.stdin_pipe || opt.stdin_closed) {
        close(p_->in);
        p_->in = -1;
    }
    p_->reader = std::thread([this] { p_->read_loop(); });
}

child::~child() {
    if (!p_->exited && p_->pid > 0) {
        // Not reaped yet, so the pid is still the program's.
        kill(p_->pid, SIGKILL);
        p_->reap(true);
    }
    if (p_->in >= 0) close(p_->in);
    if (p_->reader.joinable()) p_->reader.join();
    if (p_->pidfd >= 0) close(p_->pidfd);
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

bool child::wait_output(const std::string &needle, int timeout_ms, int nth) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(p_->mu);
    for (;;) {
        if (nth_end(p_->out_text, needle, nth) != std::string::npos) return true;
        if (p_->out_closed || std::chrono::steady_clock::now() >= deadline) return false;
        // Woken by new output; now and then to see whether the program ended
        // while something else holds its standard output open.
        p_->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        if (!p_->exited) {
            lock.unlock();
            const bool ended = p_->reap(false);
            lock.lock();
            if (ended) {
                lock.unlock();
                if (p_->reader.joinable()) p_->reader.join();
                lock.lock();
                return nth_end(p_->out_text, needle, nth) != std::string::npos;
            }
        }
    }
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
    return p_->out_text;
}

std::string child::err() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->err_text;
}

std::vector<output_chunk> child::out_chunks() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->out_chunks;
}

std::int64_t child::out_time(const std::string &needle, int nth) const {
    std::lock_guard<std::mutex> lock(p_->mu);
    const std::size_t end = nth_end(p_->out_text, needle, nth);
    if (end == std::string::npos) return -1;
    std::size_t seen = 0;
    for (const output_chunk &c : p_->out_chunks) {
        seen += c.text.size();
        if (seen >= end) return c.t_ns;
    }
    return -1;
}

int child::pid() const { return p_->pid; }

}  // namespace emu
