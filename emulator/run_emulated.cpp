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
// the program is then not started. So does a --log or --record path that
// cannot be written (checked before anything starts) and a --fault on an
// endpoint the device does not have (0 stands for every endpoint).
// --help prints the usage on standard output, status 0; --version the
// version.
//
// Standard input, output or error closed when the runner starts are opened
// on /dev/null first, for the runner and the program alike. The emulated
// device's folder is made in TMPDIR, or in /tmp when TMPDIR cannot hold it
// (with a note); when neither can, the runner says so and ends with 71.
// The folder is removed on every end the runner lives to see. A program
// that cannot be started ends the runner with 127 (not found) or 126 (found
// but not runnable), with the reason on standard error.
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
//   65  the recording cannot be read or holds no traffic of its device:
//       a missing folder, recording files that are not regular files (a
//       FIFO, a device) or larger than any real one, a record with a number
//       out of range, a description line that cannot be read; standard error
//       names the file and the record or line. SIGINT, SIGTERM and SIGHUP
//       end the runner while it reads the recording.
// A program killed by a signal ends the runner by that signal, whatever the
// recording still held (a crash is not "left unused").

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <algorithm>
#include <atomic>
#include <memory>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulator.h"
#include "firmware.h"
#include "replay.h"
#include "usbmon_capture.h"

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
    bool help = false;
};

// The runner's own exit statuses for a replay.
constexpr int replay_mismatch = 80;
constexpr int replay_unused = 81;
constexpr int replay_unreadable = 65;
// No folder for the emulated device, nor /dev/null for a closed standard
// descriptor.
constexpr int no_test_bed = 71;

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

// The usage on standard error after `complaint` (status 64), or on
// standard output when asked for (status 0).
int usage(const char *complaint, const std::string &what) {
    FILE *to = complaint != nullptr ? stderr : stdout;
    if (complaint != nullptr) std::fprintf(stderr, "run_emulated: %s: %s\n", complaint, usbmon::printable(what).c_str());
    std::string line = "usage: run_emulated [--help] [--version]";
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
    std::fprintf(to, "%s\n", line.c_str());
    std::fprintf(to, "It ends as the program did; 127 or 126: the program cannot be started (not found,\n"
                     "not runnable). A --replay that fails ends with 80 (a mismatch), 81 (recorded\n"
                     "transfers left unused) or 65 (the recording cannot be read). 64: a bad option,\n"
                     "a --log or --record path that cannot be written, a --fault on an endpoint the\n"
                     "device lacks (0 stands for all). 71: no folder for the emulated device in\n"
                     "TMPDIR or /tmp. --help: this text, status 0.\n");
    std::fflush(to);
    return complaint != nullptr ? 64 : 0;
}

// The endpoint addresses the descriptors declare.
std::vector<std::uint8_t> endpoints_of(const emu::bytes &d) {
    std::vector<std::uint8_t> eps;
    for (std::size_t at = 0; at + 2 < d.size() && d[at] >= 2; at += d[at]) {
        if (d[at + 1] == 5 && std::find(eps.begin(), eps.end(), d[at + 2]) == eps.end()) eps.push_back(d[at + 2]);
    }
    std::sort(eps.begin(), eps.end());
    return eps;
}

// Fills `s` from the command line; 0, or the status to end with.
int parse(int argc, char **argv, settings &s) {
    std::string device_option;   // the last option given that sets the emulated device
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            s.help = true;
            return usage(nullptr, "");
        }
        if (arg == "--version") {
            s.help = true;   // answered: nothing is started
            std::printf("run_emulated %s\n", USB_OFFICIAL_VERSION);
            return 0;
        }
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
    // A fault on an endpoint the device lacks would never fire.
    if (!s.spec.rules.empty()) {
        const std::vector<std::uint8_t> eps = endpoints_of(emu::firmware_descriptors(s.spec));
        for (const emu::rule &r : s.spec.rules) {
            if (r.ep == 0 || std::find(eps.begin(), eps.end(), r.ep) != eps.end()) continue;
            char what[64];
            std::snprintf(what, sizeof what, "0x%02x (it has 0 for all", r.ep);
            std::string text = what;
            for (std::uint8_t e : eps) {
                std::snprintf(what, sizeof what, ", 0x%02x", e);
                text += what;
            }
            return usage("--fault on an endpoint the device does not have", text + ")");
        }
    }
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

// Standard input, output and error that are closed are opened on
// /dev/null, so that no socket or file of the runner's lands on them (and
// the program finds them open); false if /dev/null cannot be opened.
bool open_standard_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor: this one.
        const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got != fd) return false;
    }
    return true;
}

// The outputs asked for, checked before anything starts: the wire log
// opened (made or emptied), the recording's folder made and written to
// once. "" or what is wrong (not yet made printable).
std::string open_outputs(const settings &s, int &log_fd) {
    if (!s.log_path.empty()) {
        // O_NONBLOCK: a FIFO nobody reads is refused, not waited on.
        log_fd = open(s.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
        if (log_fd < 0) return "--log " + s.log_path + ": " + std::strerror(errno);
        fcntl(log_fd, F_SETFL, fcntl(log_fd, F_GETFL) & ~O_NONBLOCK);
    }
    if (!s.record_dir.empty()) {
        const std::string shown = "--record " + s.record_dir;
        std::string made;
        // Each missing folder on the way, as mkdir -p makes them.
        for (std::size_t at = 0;;) {
            const std::size_t slash = s.record_dir.find('/', at + 1);
            made = s.record_dir.substr(0, slash);
            if (!made.empty() && mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
                return shown + ": cannot make " + made + ": " + std::strerror(errno);
            }
            if (slash == std::string::npos) break;
            at = slash;
        }
        struct stat st{};
        if (stat(s.record_dir.c_str(), &st) != 0) return shown + ": " + std::strerror(errno);
        if (!S_ISDIR(st.st_mode)) return shown + ": not a folder";
        std::string probe = s.record_dir + "/.run_emulated.XXXXXX";
        const int fd = mkostemp(probe.data(), O_CLOEXEC);
        if (fd < 0) return shown + ": cannot write in it: " + std::strerror(errno);
        close(fd);
        unlink(probe.c_str());
    }
    return "";
}

// True if a folder can be made in `dir` (as the emulated device's is).
bool can_hold_test_bed(const std::string &dir, std::string &why) {
    std::string probe = dir + "/umockdev.XXXXXX";
    if (mkdtemp(probe.data()) == nullptr) {
        why = std::strerror(errno);
        return false;
    }
    rmdir(probe.c_str());
    return true;
}

// Makes sure the emulated device's folder can be made: in TMPDIR, or else
// in /tmp (TMPDIR is changed for the test bed and the program, with a
// note). False, having said why, when neither will do.
bool choose_temporary_folder() {
    const char *env = std::getenv("TMPDIR");
    std::string tmp = env != nullptr && *env != '\0' ? env : "/tmp";
    // The test bed itself moves to /tmp from a TMPDIR too long for its
    // sockets' paths.
    if (tmp.size() > 40) tmp = "/tmp";
    std::string why;
    if (can_hold_test_bed(tmp, why)) return true;
    if (tmp != "/tmp") {
        std::string why_tmp;
        if (can_hold_test_bed("/tmp", why_tmp)) {
            std::fprintf(stderr, "run_emulated: TMPDIR=%s cannot hold the emulated device's folder (%s); /tmp is used\n",
                         usbmon::printable(tmp).c_str(), why.c_str());
            setenv("TMPDIR", "/tmp", 1);
            return true;
        }
        std::fprintf(stderr, "run_emulated: cannot make the emulated device's folder in TMPDIR=%s (%s) nor in /tmp (%s)\n",
                     usbmon::printable(tmp).c_str(), why.c_str(), why_tmp.c_str());
        return false;
    }
    std::fprintf(stderr, "run_emulated: cannot make the emulated device's folder in /tmp: %s\n", why.c_str());
    return false;
}

// Writes all of `text` to `fd`; false on an error.
bool write_all(int fd, const std::string &text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// What ended a run: the program's wait status, or the runner's own status.
struct outcome {
    int status = 0;    // the program's wait status
    int verdict = 0;   // the runner's status instead of the program's (0: none)
};

// Runs the program against the emulated device (or the recording in
// `rec`) until it ends, passing on SIGINT, SIGTERM and SIGHUP on to it.
outcome run(const settings &s, emu::recording_load rec, int log_fd, const sigset_t &waited, const sigset_t &old) {
    outcome o;
    emu::testbed bed;
    emu::replay_model *replay = nullptr;
    if (!rec.model) {
        bed.add(s.spec);
    } else {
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

    // The child tells why its exec failed through this pipe; it closes
    // unwritten when the exec succeeds.
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
        std::perror("run_emulated: pipe");
        o.verdict = 70;
        return o;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("run_emulated: fork");
        o.verdict = 70;
        return o;
    }
    if (pid == 0) {
        close(exec_pipe[0]);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        // GLib ignores SIGPIPE in this process; the program gets it back.
        std::signal(SIGPIPE, SIG_DFL);
        execvpe(cargv[0], cargv.data(), envp.data());
        const int e = errno;
        ssize_t ignored = write(exec_pipe[1], &e, sizeof e);
        (void)ignored;
        _exit(e == ENOENT ? 127 : 126);
    }
    close(exec_pipe[1]);
    int exec_errno = 0;
    while (read(exec_pipe[0], &exec_errno, sizeof exec_errno) < 0 && errno == EINTR) {
    }
    close(exec_pipe[0]);
    program_pid = pid;
    if (replay != nullptr && !replay->mismatch().empty()) kill(pid, SIGKILL);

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
        if (waitpid(pid, &o.status, WNOHANG) == pid) break;
    }

    if (log_fd >= 0 && !write_all(log_fd, bed.log_text())) {
        std::fprintf(stderr, "run_emulated: cannot write %s: %s\n", usbmon::printable(s.log_path).c_str(),
                     std::strerror(errno));
    }
    if (exec_errno != 0) {
        std::fprintf(stderr, "run_emulated: cannot run %s: %s\n", usbmon::printable(cargv[0]).c_str(),
                     std::strerror(exec_errno));
        o.verdict = exec_errno == ENOENT ? 127 : 126;
        return o;
    }
    if (replay != nullptr) {
        const std::vector<std::string> left = replay->unused();
        if (!replay->mismatch().empty()) {
            o.verdict = replay_mismatch;
        } else if (WIFSIGNALED(o.status)) {
            // What the recording still held says nothing of a crash.
            std::fprintf(stderr, "run_emulated: replay: the program was killed by SIG%s with %zu recorded transfers to go\n",
                         sigabbrev_np(WTERMSIG(o.status)) != nullptr ? sigabbrev_np(WTERMSIG(o.status)) : "?", left.size());
        } else if (!left.empty()) {
            std::fprintf(stderr, "run_emulated: replay: %zu recorded transfers left unused:\n", left.size());
            for (const std::string &l : left) std::fprintf(stderr, "run_emulated:   %s\n", l.c_str());
            o.verdict = replay_unused;
        }
    }
    if (!s.record_dir.empty()) {
        std::string error;
        if (!bed.recorded().save(s.record_dir, error)) {
            std::fprintf(stderr, "run_emulated: %s\n", usbmon::printable(error).c_str());
        }
    }
    return o;
}

// Loads the recording in `dir` with the stop signals let through, so that
// SIGINT, SIGTERM and SIGHUP end the runner as they would any command (no
// test bed exists yet to remove).
emu::recording_load load_with_stop_signals(const std::string &dir) {
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &stops, &before);
    emu::recording_load rec = emu::load_recording(dir);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return rec;
}

}  // namespace

int main(int argc, char **argv) {
    if (!open_standard_descriptors()) return no_test_bed;
    settings s;
    if (const int status = parse(argc, argv, s); status != 0 || s.help) return status;
    int log_fd = -1;
    if (const std::string wrong = open_outputs(s, log_fd); !wrong.empty()) return usage("cannot write", wrong);
    if (!choose_temporary_folder()) return no_test_bed;

    emu::recording_load rec;
    if (!s.replay_dir.empty()) {
        rec = load_with_stop_signals(s.replay_dir);
        if (!rec.model) {
            std::fprintf(stderr, "run_emulated: cannot replay: %s\n", rec.error.c_str());
            return replay_unreadable;
        }
    }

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

    const outcome o = run(s, std::move(rec), log_fd, waited, old);
    if (log_fd >= 0) close(log_fd);
    if (o.verdict != 0) return o.verdict;
    // The test bed is gone (with its folder); now end as the program did.
    return end_like(o.status);
}
