#include "terminal.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace harness {

struct terminal_run::impl {
    pid_t pid = -1;
    int master = -1;
    int out = -1;       // pipes, -1 when that stream is on the terminal
    int err = -1;
    int ctl[2] = {-1, -1};   // a byte on it asks the reader to close the master
    mutable std::mutex mu;
    std::condition_variable master_closed;
    bool master_open = true;
    std::vector<emu::output_chunk> shown;
    std::string out_text, err_text;
    std::thread reader;
    bool exited = false;
    int status = 0;

    void read_loop() {
        pollfd fds[4] = {{master, POLLIN, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}, {ctl[0], POLLIN, 0}};
        char buf[4096];
        auto close_master = [&] {
            if (fds[0].fd >= 0) close(fds[0].fd);
            fds[0].fd = -1;
            std::lock_guard<std::mutex> lock(mu);
            master_open = false;
            master_closed.notify_all();
        };
        while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
            if (poll(fds, 4, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[3].revents != 0) {
                close_master();
                close(fds[3].fd);
                fds[3].fd = -1;
            }
            for (int i = 0; i < 3; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    // The master reads EIO once no one has the terminal open.
                    if (i == 0) {
                        close_master();
                    } else {
                        close(fds[i].fd);
                        fds[i].fd = -1;
                    }
                    continue;
                }
                const std::string text(buf, static_cast<std::size_t>(n));
                std::lock_guard<std::mutex> lock(mu);
                if (i == 0) shown.push_back({emu::now_ns(), text});
                if (i == 1) out_text += text;
                if (i == 2) err_text += text;
            }
        }
        if (fds[0].fd >= 0) close_master();
        if (fds[3].fd >= 0) close(fds[3].fd);
    }

    void reap(int options) {
        if (exited) return;
        int st = 0;
        if (waitpid(pid, &st, options) == pid) {
            exited = true;
            status = st;
        }
    }
};

terminal_run::terminal_run(const emu::testbed &bed, const emu::child_options &opt, const terminal_options &t)
    : p_(std::make_unique<impl>()) {
    if (opt.argv.empty()) throw std::invalid_argument("terminal_run: no program");
    // Everything the new process needs is made before fork (the parent has threads).
    std::vector<std::string> env_s = emu::child_environment(bed.root_dir(), {}, opt.env);
    std::vector<char *> envp, argv;
    for (std::string &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = opt.argv;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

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
    winsize ws{24, 80, 0, 0};
    int slave = -1;
    if (openpty(&p_->master, &slave, nullptr, &tio, &ws) != 0) throw std::runtime_error("terminal_run: openpty");
    fcntl(p_->master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if ((t.stdout_pipe && pipe2(out, O_CLOEXEC) != 0) || (t.stderr_pipe && pipe2(err, O_CLOEXEC) != 0) ||
        pipe2(p_->ctl, O_CLOEXEC) != 0) {
        throw std::runtime_error("terminal_run: pipe");
    }

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("terminal_run: fork");
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
        dup2(slave, 0);
        dup2(t.stdout_pipe ? out[1] : slave, 1);
        dup2(t.stderr_pipe ? err[1] : slave, 2);
        if (!opt.working_dir.empty() && chdir(opt.working_dir.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    p_->pid = pid;
    close(slave);
    if (out[1] >= 0) close(out[1]);
    if (err[1] >= 0) close(err[1]);
    p_->out = out[0];
    p_->err = err[0];
    p_->reader = std::thread([this] { p_->read_loop(); });
}

terminal_run::~terminal_run() {
    if (!p_->exited && p_->pid > 0) {
        kill(p_->pid, SIGKILL);
        waitpid(p_->pid, nullptr, 0);
        p_->exited = true;
    }
    hang_up();
    if (p_->reader.joinable()) p_->reader.join();
    if (p_->ctl[1] >= 0) close(p_->ctl[1]);
}

void terminal_run::type(const std::string &keys) {
    std::lock_guard<std::mutex> lock(p_->mu);
    if (!p_->master_open) return;
    std::size_t at = 0;
    while (at < keys.size()) {
        const ssize_t n = write(p_->master, keys.data() + at, keys.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
}

void terminal_run::hang_up() {
    {
        std::lock_guard<std::mutex> lock(p_->mu);
        if (p_->ctl[1] < 0 || !p_->master_open) return;
    }
    const char c = 'x';
    if (write(p_->ctl[1], &c, 1) != 1) return;
    std::unique_lock<std::mutex> lock(p_->mu);
    p_->master_closed.wait(lock, [this] { return !p_->master_open; });
}

void terminal_run::signal(int sig) {
    if (!p_->exited) kill(p_->pid, sig);
}

template <class Text>
bool terminal_run::wait_text(const std::string &needle, int timeout_ms, Text text) const {
    const std::int64_t deadline = emu::now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
    while (emu::now_ns() < deadline) {
        if (text().find(needle) != std::string::npos) return true;
        p_->reap(WNOHANG);
        if (p_->exited) {
            if (p_->reader.joinable()) p_->reader.join();
            return text().find(needle) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

bool terminal_run::wait_shown(const std::string &needle, int timeout_ms) {
    return wait_text(needle, timeout_ms, [this] { return shown(); });
}

bool terminal_run::wait_out(const std::string &needle, int timeout_ms) {
    return wait_text(needle, timeout_ms, [this] { return out(); });
}

int terminal_run::wait(int timeout_ms) {
    const std::int64_t deadline = emu::now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
    bool killed = false;
    while (!p_->exited) {
        p_->reap(WNOHANG);
        if (p_->exited) break;
        if (emu::now_ns() >= deadline) {
            kill(p_->pid, SIGKILL);
            p_->reap(0);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (p_->reader.joinable()) p_->reader.join();
    return killed ? -1 : emu::end_status(p_->status);
}

int terminal_run::term_signal() const {
    return p_->exited && WIFSIGNALED(p_->status) ? WTERMSIG(p_->status) : 0;
}

std::string terminal_run::shown() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    std::string s;
    for (const emu::output_chunk &c : p_->shown) s += c.text;
    return s;
}

std::string terminal_run::out() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->out_text;
}

std::string terminal_run::err() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->err_text;
}

std::int64_t terminal_run::shown_time(const std::string &needle) const {
    std::lock_guard<std::mutex> lock(p_->mu);
    std::string s;
    for (const emu::output_chunk &c : p_->shown) {
        s += c.text;
        if (s.find(needle) != std::string::npos) return c.t_ns;
    }
    return -1;
}

std::vector<std::string> displayed_lines(const std::string &bytes) {
    std::vector<std::string> screen(1);
    std::size_t row = 0, col = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        std::string &line = screen[row];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            ++row;
            if (row == screen.size()) screen.emplace_back();
            if (screen[row].size() < col) screen[row].resize(col, ' ');
        } else if (c == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
            if (line.size() > col) line.resize(col);
            i += 2;
        } else {
            if (col < line.size()) {
                line[col] = c;
            } else {
                line.resize(col, ' ');
                line.push_back(c);
            }
            ++col;
        }
    }
    if (screen.back().empty()) screen.pop_back();
    return screen;
}

}  // namespace harness
