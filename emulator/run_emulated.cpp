// Runs a program (by default the capture tool) against one emulated imaging
// device, with the terminal's standard input, output and error passed
// straight through, and ends with the program's exit status.
//
//   run_emulated [--log FILE] [--product HEX] [--only-config-1]
//                [--stream frames|junk|silent] [--body-len N] [-- PROGRAM ARGS...]
//
// --stream junk sends packets that never begin with the frame magic, so no
// frame header is ever found; --body-len sets the frame body's length.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "emulator.h"

#ifndef DEFAULT_PROGRAM
#define DEFAULT_PROGRAM "usb_official"
#endif

namespace {

int usage() {
    std::fprintf(stderr, "usage: run_emulated [--log FILE] [--product HEX] [--only-config-1]\n"
                         "                    [--stream frames|junk|silent] [--body-len N] [-- PROGRAM ARGS...]\n");
    return 64;
}

}  // namespace

int main(int argc, char **argv) {
    emu::device_spec spec;
    std::string log_path;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--log" && i + 1 < argc) {
            log_path = argv[++i];
        } else if (a == "--product" && i + 1 < argc) {
            spec.product = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 16));
        } else if (a == "--stream" && i + 1 < argc) {
            const std::string kind = argv[++i];
            if (kind == "frames") {
                spec.stream = emu::stream_kind::frames;
            } else if (kind == "junk") {
                spec.stream = emu::stream_kind::junk;
            } else if (kind == "silent") {
                spec.stream = emu::stream_kind::silent;
            } else {
                return usage();
            }
        } else if (a == "--body-len" && i + 1 < argc) {
            spec.body_len = std::atoi(argv[++i]);
        } else if (a == "--only-config-1") {
            spec.has_config_2 = false;
        } else if (a == "--") {
            for (++i; i < argc; ++i) args.emplace_back(argv[i]);
        } else {
            return usage();
        }
    }
    if (args.empty()) args.emplace_back(DEFAULT_PROGRAM);

    emu::testbed bed;
    bed.add(spec);

    std::vector<std::string> env_s = emu::child_environment(bed.root_dir());
    std::vector<char *> envp, cargv;
    for (std::string &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string &a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // Ctrl-C reaches the program from the terminal itself; SIGTERM is passed on.
    std::signal(SIGINT, SIG_IGN);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &term, &old);

    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("run_emulated: fork");
        return 70;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // GLib ignores SIGPIPE in this process; the program gets it back.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGPIPE, SIG_DFL);
        execvpe(cargv[0], cargv.data(), envp.data());
        std::fprintf(stderr, "run_emulated: cannot run %s: %s\n", cargv[0], std::strerror(errno));
        _exit(127);
    }

    int status = 0;
    for (;;) {
        int sig = 0;
        sigwait(&term, &sig);
        if (sig == SIGTERM) {
            kill(pid, SIGTERM);
            continue;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) break;
    }

    if (!log_path.empty()) {
        std::ofstream(log_path) << bed.log_text();
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
