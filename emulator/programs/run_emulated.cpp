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
// the description umockdev-record writes; DIR is made if need be. The
// capture holds the frames, images of a palm: both files are 0600, a DIR
// made (and each folder made above it) 0700, whatever the umask, and a DIR
// that was there and that others can read or enter is warned of on
// standard error. --log FILE writes the wire log, which shows the first
// bytes of every transfer, frames included: made 0600 as well, as a new
// file that replaces whatever stands at FILE (a link is never followed).
// --stream junk sends packets that never begin with the frame magic, so no
// frame header is ever found; --body-len sets the frame body's length.
// --fault EP:N:KIND gives transfer N (from 0) of endpoint EP a fault (one
// of fault_table.h, which the usage lists), and may be repeated;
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
// (with a note); when neither can, the runner says so and ends with 71, as
// it does when umockdev cannot set the device up in it.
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

#include "child.h"
#include "command_line.h"
#include "device_options.h"
#include "device_spec.h"
#include "testbed.h"
#include "firmware.h"
#include "printable.h"
#include "private_files.h"
#include "recording_folder.h"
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
// No folder for the emulated device, no device set up in it, nor /dev/null
// for a closed standard descriptor.
constexpr int no_test_bed = 71;

// The program, once started: a mismatch of the replay kills it at once.
std::atomic<pid_t> program_pid{0};

const common::command_form form{"run_emulated", USB_OFFICIAL_VERSION, false, true};

// The runner's own options, besides the device's, setting `s` and `spec`.
// The first `own_before_device` come before the device's in the usage.
constexpr std::size_t own_before_device = 2;
std::vector<common::option> own_options(settings &s, emu::device_spec &spec) {
    return {
        {"--log", 0, "FILE", common::text_into(&s.log_path)},
        {"--record", 0, "DIR", common::text_into(&s.record_dir)},
        {"--no-scatter-gather", 0, nullptr,
         [&spec](const char *) {
             spec.scatter_gather = false;
             return "";
         }},
        {"--replay", 0, "DIR", common::text_into(&s.replay_dir)},
    };
}

// The usage, in the order of the synopsis at the top: the runner's own
// options around the device's; the faults last.
std::string usage_text() {
    settings unused;
    const std::vector<common::option> own = own_options(unused, unused.spec);
    std::vector<std::pair<const char *, const char *>> items;
    for (std::size_t i = 0; i < own_before_device; ++i) items.emplace_back(own[i].name, own[i].value);
    for (const emu::device_option &o : emu::device_options()) items.emplace_back(o.name, o.value);
    for (std::size_t i = own_before_device; i < own.size(); ++i) items.emplace_back(own[i].name, own[i].value);
    std::string line = "usage: run_emulated [--help] [--version]";
    std::size_t width = line.size();
    for (const auto &[name, value] : items) {
        std::string item = std::string(" [") + name + (value != nullptr ? std::string(" ") + value : "") + "]";
        if (width + item.size() > 78) {
            line += "\n                   ";
            width = 19;
        }
        line += item;
        width += item.size();
    }
    line += " [-- PROGRAM ARGS...]\n";
    return line + "It ends as the program did; 127 or 126: the program cannot be started (not found,\n"
                  "not runnable). A --replay that fails ends with 80 (a mismatch), 81 (recorded\n"
                  "transfers left unused) or 65 (the recording cannot be read). 64: a bad option,\n"
                  "a --log or --record path that cannot be written, a --fault on an endpoint the\n"
                  "device lacks (0 stands for all). 71: no folder for the emulated device in\n"
                  "TMPDIR or /tmp. --help: this text, status 0.\n" +
           emu::fault_usage(false);
}

// A command line that cannot be run: its line and the usage on standard
// error, status 64.
int usage(const std::string &what) { return common::refuse(form, what, usage_text(), 64); }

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
    std::string device_option;   // the last option given that sets the device
    const common::command_line line = common::read_command_line(
        argc, argv, emu::with_device_options(own_options(s, s.spec), &s.spec, &device_option, {"--no-scatter-gather"}),
        form);
    if (const int status = common::settle(line, form, usage_text(), 64); status >= 0) {
        s.help = line.help || line.version;   // answered: nothing is started
        return status;
    }
    s.program = line.rest;
    // A recording plays the device as it was: nothing of it can be changed.
    if (!s.replay_dir.empty() && !device_option.empty()) return usage("not with --replay: " + device_option);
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
            return usage("--fault on an endpoint the device does not have: " + text + ")");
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
// made anew (mode 0600, over whatever stands at its name), the
// recording's folder readied as every recording's is (made 0700, written
// to once: ready_recording_folder); both hold frame bytes. A recording's folder that was there already and that
// others can read or enter is said on standard error. "" or what is wrong (not yet made printable).
std::string open_outputs(const settings &s, int &log_fd) {
    if (!s.log_path.empty()) {
        log_fd = usbmon::open_private_log(s.log_path);
        if (log_fd < 0) return "--log " + s.log_path + ": " + std::strerror(errno);
    }
    if (!s.record_dir.empty()) {
        std::string warning;
        if (const std::string wrong = emu::ready_recording_folder(s.record_dir, warning); !wrong.empty()) {
            return "--record " + s.record_dir + ": " + wrong;
        }
        if (!warning.empty()) std::fprintf(stderr, "run_emulated: warning: --record %s\n", warning.c_str());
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
                         common::printable(tmp).c_str(), why.c_str());
            setenv("TMPDIR", "/tmp", 1);
            return true;
        }
        std::fprintf(stderr, "run_emulated: cannot make the emulated device's folder in TMPDIR=%s (%s) nor in /tmp (%s)\n",
                     common::printable(tmp).c_str(), why.c_str(), why_tmp.c_str());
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

// Adds the emulated device, or the device the recording in `rec` plays
// (`replay` then points at it); throws when the test bed cannot take it.
void set_up(emu::testbed &bed, const settings &s, emu::recording_load &rec, emu::replay_model *&replay) {
    if (!rec.model) {
        bed.add(s.spec);
        return;
    }
    for (const std::string &n : rec.model->notes()) std::fprintf(stderr, "run_emulated: replay: %s\n", n.c_str());
    replay = rec.model.get();
    replay->on_mismatch([](const std::string &m) {
        std::fprintf(stderr, "run_emulated: replay mismatch: %s\n", m.c_str());
        if (const pid_t pid = program_pid.load(); pid > 0) kill(pid, SIGKILL);
    });
    bed.add(std::move(rec.model), rec.node);
}

// Runs the program against the emulated device (or the recording in
// `rec`) until it ends, passing on SIGINT, SIGTERM and SIGHUP on to it.
outcome run(const settings &s, emu::recording_load rec, int log_fd, const sigset_t &waited, const sigset_t &old) {
    outcome o;
    emu::testbed bed;
    emu::replay_model *replay = nullptr;
    try {
        set_up(bed, s, rec, replay);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "run_emulated: %s\n", common::printable(e.what()).c_str());
        o.verdict = no_test_bed;
        return o;
    }

    // The program on the runner's own standard streams, with the signal
    // mask the runner started with; it tells why it could not be run.
    emu::child_options opt;
    opt.argv = s.program;
    opt.inherit_streams = true;
    opt.signal_mask = old;
    std::unique_ptr<emu::child> program;
    try {
        program = std::make_unique<emu::child>(bed, opt);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "run_emulated: %s: %s\n", e.what(), std::strerror(errno));
        o.verdict = 70;
        return o;
    }
    const int exec_errno = program->exec_error();
    program_pid = program->pid();
    if (replay != nullptr && !replay->mismatch().empty()) program->signal(SIGKILL);

    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&waited, &info) < 0) continue;
        if (info.si_signo != SIGCHLD) {
            // Ctrl-C from the terminal reaches the program too; a second
            // stop signal changes nothing for it. SIGCONT: a job stopped
            // and then killed is meant to end, as a shell's kill does it.
            program->signal(info.si_signo);
            program->signal(SIGCONT);
            continue;
        }
        if (!program->running()) break;
    }
    o.status = program->wait_status();

    if (log_fd >= 0 && !write_all(log_fd, bed.log_text())) {
        std::fprintf(stderr, "run_emulated: cannot write %s: %s\n", common::printable(s.log_path).c_str(),
                     std::strerror(errno));
    }
    if (exec_errno != 0) {
        std::fprintf(stderr, "run_emulated: cannot run %s: %s\n", common::printable(s.program[0]).c_str(),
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
            std::fprintf(stderr, "run_emulated: %s\n", common::printable(error).c_str());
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
    if (const std::string wrong = open_outputs(s, log_fd); !wrong.empty()) {
        return usage("cannot write: " + common::printable(wrong));
    }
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
