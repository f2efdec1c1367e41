// A program started for the benchmark: like emu::child, but it keeps what
// the benchmark measures — the fork time, the time each piece of standard
// output arrived, the exit time and the child's resource use from wait4.
#pragma once

#include <sys/resource.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct process_options {
    std::vector<std::string> argv;     // program and its arguments
    std::string working_dir;           // "" : unchanged
    std::string umockdev_dir;          // "" : not run against an emulated device
    std::vector<std::string> preload;  // libraries preloaded besides umockdev's
    std::vector<std::string> env;      // extra NAME=value entries
};

struct exit_info {
    int status = -1;          // exit status, 128+signal, or -1 after the timeout
    std::int64_t t_exit = 0;  // CLOCK_MONOTONIC ns, when wait4 returned
    rusage usage{};           // the child's, from wait4
};

class process {
public:
    explicit process(const process_options &opt);
    ~process();
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    // CLOCK_MONOTONIC ns just before fork.
    std::int64_t fork_time() const { return t_fork_; }

    // Waits until standard output contains `needle` `nth` times (1: once);
    // false at the timeout or at the end of the output.
    bool wait_output(const std::string &needle, int nth, int timeout_ms);
    // When the `nth` occurrence of `needle` arrived; -1 if it did not.
    std::int64_t out_time(const std::string &needle, int nth) const;

    // Writes to standard input; returns the time the write returned.
    std::int64_t write_stdin(const std::string &s);
    void close_stdin();

    // Waits for the exit; kills the child at the timeout.
    exit_info wait(int timeout_ms);

    std::string out() const;
    std::string err() const;

private:
    struct chunk {
        std::int64_t t_ns;
        std::size_t end;   // length of the output once this chunk arrived
    };

    void read_loop();

    int pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::int64_t t_fork_ = 0;
    bool reaped_ = false;
    exit_info exit_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_text_;
    std::string err_text_;
    std::vector<chunk> chunks_;
    bool out_closed_ = false;
    std::thread reader_;
};

std::int64_t now_ns();

}  // namespace bench
