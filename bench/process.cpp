/*
 * Starts a child with its three standard streams on pipes and records when things happen to it.
 * The constructor forks and starts a reader thread, which stamps each piece of output and stores
 * it under mu_; wait_output and out_time search that text from the caller's side. wait() collects
 * the exit status and resource use once, closes the child's input and joins the reader, and the
 * destructor kills and reaps a child that was never waited for. in_, reaped_ and exit_ are changed
 * without the lock, so the calls that use them belong to one thread.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include "emulator.h"

namespace bench {

// The monotonic clock does not jump when the system time is set, and its values can be compared
// between processes on the same machine.
std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

process::process(const process_options &opt) {
    if (opt.argv.empty()) {
        throw std::invalid_argument("process: no program");
    }
    // Everything the child needs is made before fork: this process has
    // threads, so the child may only make system calls until exec.
    // Our preloads first, so that the allocation counter's malloc is the one found.
    std::vector<std::string> env_s = emu::child_environment(opt.umockdev_dir, opt.preload, opt.env);
    // These arrays point into the strings of env_s and argv_s, so both vectors must stay unchanged
    // until execve has used them.
    std::vector<char *> envp, argv;
    for (std::string &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = opt.argv;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string dir = opt.working_dir;

    // Close-on-exec keeps the pipe ends out of programs started here; a stray copy of a write end
    // would keep the reader from seeing end of file. The copies dup2 makes lose the flag, so the
    // child's descriptors 0 to 2 survive exec.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("process: pipe");
    }

    // Taken before fork, so the cost of fork itself is part of the measured time.
    t_fork_ = now_ns();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("process: fork");
    }
    if (pid == 0) {
        // A blocked signal mask and ignored signals pass through fork and exec, so both are reset
        // to give the program a default start.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!dir.empty() && chdir(dir.c_str()) != 0) {
            // _exit leaves out the exit handlers and stdio buffers copied from the parent. A
            // failed chdir shows up in wait() as status 126, a failed exec as 127.
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    pid_ = pid;
    // On failure this is -1, which sends wait() to its polling branch.
    pidfd_ = pidfd_open(pid, 0);
    // The parent's copies of the child's ends must go: with out[1] still open here, reading out_
    // would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    reader_ = std::thread([this] { read_loop(); });
}

process::~process() {
    if (!reaped_) {
        // Not reaped yet, so the pid is still the child's.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    if (reader_.joinable()) reader_.join();
    if (pidfd_ >= 0) close(pidfd_);
}

// One thread drains both pipes, so the child cannot block on a full error pipe while only its
// output is being read.
void process::read_loop() {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips entries with a negative descriptor, which is how a finished stream drops
            // out. Any event leads to a read, since a hang-up can still have data before its end
            // of file.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // Stamped before the lock is taken, so waiting for another thread does not shift the
            // arrival time.
            const std::int64_t t = now_ns();
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(mu_);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
                if (i == 0) out_closed_ = true;
            } else if (i == 0) {
                out_text_.append(buf, static_cast<std::size_t>(n));
                // Stores the running length: pieces of 10 and 5 bytes get the ends 10 and 15.
                chunks_.push_back({t, out_text_.size()});
            } else {
                err_text_.append(buf, static_cast<std::size_t>(n));
            }
            cv_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Also reached when poll fails, so that wait_output is released in that case too.
    out_closed_ = true;
    cv_.notify_all();
}

namespace {

// Where the `nth` occurrence of `needle` ends in `text`; npos if absent.
std::size_t nth_end(const std::string &text, const std::string &needle, int nth) {
    // Each search starts behind the previous match, so matches do not overlap: "aa" in "aaaa" ends
    // at 2 and then at 4.
    std::size_t at = 0;
    for (int k = 0; k < nth; ++k) {
        const std::size_t found = text.find(needle, at);
        if (found == std::string::npos) return std::string::npos;
        at = found + needle.size();
    }
    return at;
}

}  // namespace

bool process::wait_output(const std::string &needle, int nth, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // The wait also ends when the output closes, so the text is searched once more to tell a match
    // from an end without one.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return out_closed_ || nth_end(out_text_, needle, nth) != std::string::npos;
    }) && nth_end(out_text_, needle, nth) != std::string::npos;
}

std::int64_t process::out_time(const std::string &needle, int nth) const {
    std::lock_guard<std::mutex> lock(mu_);
    const std::size_t end = nth_end(out_text_, needle, nth);
    if (end == std::string::npos) return -1;
    // The first piece that reaches the end of the match carried its last byte: with pieces ending
    // at 10 and 15, a match ending at 12 gets the second one's time.
    for (const chunk &c : chunks_) {
        if (c.end >= end) return c.t_ns;
    }
    return -1;
}

// Continues after short writes and stops at an error; the time is returned either way, so it does
// not show whether everything was written.
std::int64_t process::write_stdin(const std::string &s) {
    std::size_t at = 0;
    while (in_ >= 0 && at < s.size()) {
        const ssize_t n = write(in_, s.data() + at, s.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    return now_ns();
}

void process::close_stdin() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

exit_info process::wait(int timeout_ms) {
    if (reaped_) return exit_;
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000LL;
    bool killed = false;
    if (pidfd_ >= 0) {
        for (;;) {
            const std::int64_t left = deadline - now_ns();
            pollfd p{pidfd_, POLLIN, 0};
            // Rounded up to whole milliseconds: 0.3 ms left polls for 1 ms, where rounding down
            // would spin with a zero timeout. Once the deadline has passed, poll is skipped and n
            // is 0.
            const int n = left > 0 ? poll(&p, 1, static_cast<int>(left / 1000000LL) + 1) : 0;
            // A pidfd turns readable when the process ends, but the child is not reaped yet; wait4
            // below does that and fetches its usage.
            if (n > 0) break;
            if (n < 0 && errno == EINTR) continue;
            if (now_ns() >= deadline) {
                pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
                killed = true;
                break;
            }
        }
    }
    int status = 0;
    rusage ru{};
    if (pidfd_ < 0) {
        // Without pidfds (before Linux 5.3): a poll every millisecond.
        for (;;) {
            const pid_t r = wait4(pid_, &status, WNOHANG, &ru);
            if (r == pid_ || (r < 0 && errno != EINTR)) break;
            // After the kill the loop goes on until wait4 has reaped the child.
            if (now_ns() >= deadline && !killed) {
                kill(pid_, SIGKILL);
                killed = true;
            }
            usleep(1000);
        }
    } else {
        while (wait4(pid_, &status, 0, &ru) < 0 && errno == EINTR) {
        }
    }
    // Taken before the reader is joined, so draining the remaining output does not count as run
    // time.
    exit_.t_exit = now_ns();
    exit_.usage = ru;
    reaped_ = true;
    close_stdin();
    // The reader stops at the end of both streams, so after the join out() and err() return the
    // full text.
    if (reader_.joinable()) reader_.join();
    if (killed) {
        exit_.status = -1;
    } else if (WIFEXITED(status)) {
        exit_.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // As shells report it: a child ended by SIGSEGV (11) gives 139.
        exit_.status = 128 + WTERMSIG(status);
    }
    return exit_;
}

std::string process::out() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_text_;
}

std::string process::err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_text_;
}

}  // namespace bench
