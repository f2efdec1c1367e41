// Runs a program (by default the capture tool) against one emulated imaging
// device, with the terminal's standard input, output and error passed
// straight through, and ends the way the program ended: with its exit
// status, or killed by the same signal.
//
//   run_emulated [--log FILE] [--record DIR] [--product HEX] [--only-config-1]
//                [--stream frames|junk|silent] [--body-len N] [--fault EP:N:KIND]
//                [--no-scatter-gather] [--replay DIR] [-- PROGRAM ARGS...]
//
// --record DIR writes the session as DIR/session.pcap, a usbmon capture
// that Wireshark and tcpdump read, and the device as DIR/device.umockdev,
// the description umockdev-record writes; DIR is made if need be.
// --stream junk sends packets that never begin with the frame magic, so no
// frame header is ever found; --body-len sets the frame body's length.
// --fault EP:N:KIND gives transfer N (from 0) of endpoint EP a fault (stall,
// hang, unplug, overflow, zero-length, or short:LEN), and may be repeated;
// --no-scatter-gather makes the host controller one without scatter-gather,
// so that libusb splits long reads into URBs of 16384 bytes.
// A bad option or value gives the usage on standard error and status 64;
// the program is then not started.
//
// SIGINT, SIGTERM and SIGHUP sent to the runner are passed on to the
// program, which stops the way it stops on its own; the wire log is
// written once the program has ended.
//
// --replay DIR plays the device from the recording in DIR (session.pcap or
// session.pcapng, and device.umockdev if there is one) instead of emulating
// it; the options that set the emulated device are refused with it (status
// 64). The replay is strict, and ends with a status of the runner's own
// instead of the program's:
//   80  a URB (or SET_CONFIGURATION, CLEAR_HALT) of the program is not the
//       next one recorded on its endpoint; standard error names the record,
//       what was recorded and what came. The program is killed at once.
//   81  the program ended but left recorded transfers unused (listed on standard
//       error).
//   65  the recording cannot be read or holds no traffic of its device.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <atomic>
#include <memory>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulator.h"
#include "replay.h"

#ifndef DEFAULT_PROGRAM
#define DEFAULT_PROGRAM "usb_official"
#endif

namespace {

// What the command line asks for.
struct settings {
    emu::device_spec spec;
    std::string log_path;
    std::string replay_dir;
    std::string record_dir;
    std::vector<std::string> program;
};

// The runner's own exit statuses for a replay.
constexpr int replay_mismatch = 80;
constexpr int replay_unused = 81;
constexpr int replay_unreadable = 65;

// The program, once started: a mismatch of the replay kills it at once.
std::atomic<pid_t> program_pid{0};

// A whole decimal number in [lo, hi]; nothing else (no sign, no spaces, no
// trailing characters).
bool parse_decimal(const char *s, long lo, long hi, long *out) {
    if (*s < '0' || *s > '9') return false;
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// 1 to 4 hexadecimal digits, with or without 0x: a USB ID.
bool parse_usb_id(const char *s, std::uint16_t *out) {
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    const std::size_t n = std::strlen(s);
    if (n == 0 || n > 4 || std::strspn(s, "0123456789abcdefABCDEF") != n) return false;
    *out = static_cast<std::uint16_t>(std::strtoul(s, nullptr, 16));
    return true;
}

// EP:N:KIND[:LEN]: transfer N (from 0) on endpoint EP (hexadecimal) ends
// with the fault KIND (stall, hang, unplug, overflow, short, zero-length;
// short keeps LEN bytes).
bool parse_fault(const char *v, emu::device_spec &spec) {
    const std::string text = v;
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t colon = text.find(':', at);
        parts.push_back(text.substr(at, colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (parts.size() < 3 || parts.size() > 4) return false;
    emu::rule r;
    std::uint16_t ep = 0;
    long nth = 0, len = 0;
    if (!parse_usb_id(parts[0].c_str(), &ep) || ep > 0xFF || !parse_decimal(parts[1].c_str(), 0, 1L << 20, &nth)) {
        return false;
    }
    r.ep = static_cast<std::uint8_t>(ep);
    r.first = static_cast<int>(nth);
    bool known = false;
    for (emu::fault f : {emu::fault::stall, emu::fault::hang, emu::fault::unplug, emu::fault::overflow,
                         emu::fault::short_data, emu::fault::zero_length}) {
        if (parts[2] == emu::fault_name(f)) {
            r.what = f;
            known = true;
        }
    }
    if (!known || (parts.size() == 4) != (r.what == emu::fault::short_data)) return false;
    if (parts.size() == 4) {
        if (!parse_decimal(parts[3].c_str(), 0, 1L << 24, &len)) return false;
        r.length = static_cast<int>(len);
    }
    spec.rules.push_back(r);
    return true;
}

// One option: its name, the name of its value in the usage (nullptr for a
// flag), and what it sets; `apply` returns false for a bad value.
struct option {
    const char *name;
    const char *value;
    bool (*apply)(settings &s, const char *value);
};

const option options[] = {
    {"--log", "FILE",
     [](settings &s, const char *v) {
         s.log_path = v;
         return true;
     }},
    {"--record", "DIR",
     [](settings &s, const char *v) {
         s.record_dir = v;
         return true;
     }},
    {"--product", "HEX", [](settings &s, const char *v) { return parse_usb_id(v, &s.spec.product); }},
    {"--only-config-1", nullptr,
     [](settings &s, const char *) {
         s.spec.has_config_2 = false;
         return true;
     }},
    {"--stream", "frames|junk|silent",
     [](settings &s, const char *v) {
         const std::string kind = v;
         if (kind == "frames") {
             s.spec.stream = emu::stream_kind::frames;
         } else if (kind == "junk") {
             s.spec.stream = emu::stream_kind::junk;
         } else if (kind == "silent") {
             s.spec.stream = emu::stream_kind::silent;
         } else {
             return false;
         }
         return true;
     }},
    {"--body-len", "N",
     [](settings &s, const char *v) {
         long n = 0;
         if (!parse_decimal(v, 0, 1L << 24, &n)) return false;
         s.spec.body_len = static_cast<int>(n);
         return true;
     }},
    {"--fault", "EP:N:KIND",
     [](settings &s, const char *v) { return parse_fault(v, s.spec); }},
    {"--no-scatter-gather", nullptr,
     [](settings &s, const char *) {
         s.spec.scatter_gather = false;
         return true;
     }},
    {"--replay", "DIR",
     [](settings &s, const char *v) {
         s.replay_dir = v;
         return true;
     }},
};

int usage(const char *complaint, const std::string &what) {
    std::fprintf(stderr, "run_emulated: %s: %s\n", complaint, what.c_str());
    std::string line = "usage: run_emulated";
    std::size_t width = line.size();
    for (const option &o : options) {
        std::string item = std::string(" [") + o.name + (o.value != nullptr ? std::string(" ") + o.value : "") + "]";
        if (width + item.size() > 78) {
            line += "\n                   ";
            width = 19;
        }
        line += item;
        width += item.size();
    }
    line += " [-- PROGRAM ARGS...]";
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fprintf(stderr, "It ends as the program did; a --replay that fails ends with 80 (a mismatch),\n"
                         "81 (recorded transfers left unused) or 65 (the recording cannot be read).\n");
    return 64;
}

// Fills `s` from the command line; 0, or the status to end with.
int parse(int argc, char **argv, settings &s) {
    std::string device_option;   // the last option given that sets the emulated device
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            for (++i; i < argc; ++i) s.program.emplace_back(argv[i]);
            break;
        }
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const option *found = nullptr;
        for (const option &o : options) {
            if (name == o.name) found = &o;
        }
        if (found == nullptr) return usage("unknown option", arg);
        std::string value;
        if (found->value == nullptr) {
            if (eq != std::string::npos) return usage("takes no value", arg);
        } else if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
            value = argv[++i];
        } else {
            return usage("missing value", arg);
        }
        if (found->value != nullptr && value.empty()) return usage("empty value", arg);
        if (!found->apply(s, value.c_str())) return usage("bad value", name + " " + value);
        if (name != "--log" && name != "--record" && name != "--replay") device_option = name;
    }
    // A recording plays the device as it was: nothing of it can be changed.
    if (!s.replay_dir.empty() && !device_option.empty()) return usage("not with --replay", device_option);
    if (s.program.empty()) s.program.emplace_back(DEFAULT_PROGRAM);
    return 0;
}

// Ends this process the way the program ended.
int end_like(int status) {
    if (!WIFSIGNALED(status)) return WEXITSTATUS(status);
    const int sig = WTERMSIG(status);
    // The program already dumped whatever core it did.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // A signal that does not end a process by default.
    return 128 + sig;
}

// Runs the program against the emulated device until it ends, passing on
// SIGINT, SIGTERM and SIGHUP on to it; its wait status, or -1. A replay
// that failed sets `verdict` to the runner's status.
int run(const settings &s, const sigset_t &waited, const sigset_t &old, int &verdict) {
    emu::testbed bed;
    emu::replay_model *replay = nullptr;
    if (s.replay_dir.empty()) {
        bed.add(s.spec);
    } else {
        emu::recording_load rec = emu::load_recording(s.replay_dir);
        if (!rec.model) {
            std::fprintf(stderr, "run_emulated: cannot replay: %s\n", rec.error.c_str());
            verdict = replay_unreadable;
            return 0;
        }
        for (const std::string &n : rec.model->notes()) std::fprintf(stderr, "run_emulated: replay: %s\n", n.c_str());
        replay = rec.model.get();
        replay->on_mismatch([](const std::string &m) {
            std::fprintf(stderr, "run_emulated: replay mismatch: %s\n", m.c_str());
            if (const pid_t pid = program_pid.load(); pid > 0) kill(pid, SIGKILL);
        });
        bed.add(std::move(rec.model), rec.node);
    }

    std::vector<std::string> env_s = emu::child_environment(bed.root_dir());
    std::vector<std::string> argv_s = s.program;
    std::vector<char *> envp, cargv;
    for (std::string &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string &a : argv_s) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("run_emulated: fork");
        return -1;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        // GLib ignores SIGPIPE in this process; the program gets it back.
        std::signal(SIGPIPE, SIG_DFL);
        execvpe(cargv[0], cargv.data(), envp.data());
        std::fprintf(stderr, "run_emulated: cannot run %s: %s\n", cargv[0], std::strerror(errno));
        _exit(127);
    }
    program_pid = pid;
    if (replay != nullptr && !replay->mismatch().empty()) kill(pid, SIGKILL);

    int status = 0;
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&waited, &info) < 0) continue;
        if (info.si_signo != SIGCHLD) {
            // Ctrl-C from the terminal reaches the program too; a second
            // stop signal changes nothing for it. SIGCONT: a job stopped
            // and then killed is meant to end, as a shell's kill does it.
            kill(pid, info.si_signo);
            kill(pid, SIGCONT);
            continue;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) break;
    }

    if (!s.log_path.empty()) {
        std::ofstream f(s.log_path);
        f << bed.log_text();
        if (!f.flush()) std::fprintf(stderr, "run_emulated: cannot write %s\n", s.log_path.c_str());
    }
    if (replay != nullptr) {
        const std::vector<std::string> left = replay->unused();
        if (!replay->mismatch().empty()) {
            verdict = replay_mismatch;
        } else if (!left.empty()) {
            std::fprintf(stderr, "run_emulated: replay: %zu recorded transfers left unused:\n", left.size());
            for (const std::string &l : left) std::fprintf(stderr, "run_emulated:   %s\n", l.c_str());
            verdict = replay_unused;
        }
    }
    if (!s.record_dir.empty()) {
        std::string error;
        if (!bed.recorded().save(s.record_dir, error)) std::fprintf(stderr, "run_emulated: %s\n", error.c_str());
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    // Before any thread exists (the test bed starts some), so that none of
    // them takes these signals with their default action: a SIGTERM to a
    // runner stopped by Ctrl-Z must reach the program, not end the runner.
    sigset_t waited, old;
    sigemptyset(&waited);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGHUP);
    sigaddset(&waited, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &waited, &old);

    settings s;
    if (const int status = parse(argc, argv, s); status != 0) return status;
    int verdict = 0;
    const int status = run(s, waited, old, verdict);
    if (status < 0) return 70;
    if (verdict != 0) return verdict;
    // The test bed is gone (with its folder); now end as the program did.
    return end_like(status);
}
