#include "round.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "device.h"
#include "child.h"
#include "firmware.h"
#include "testbed.h"
#include "replay.h"
#include "usbmon_session.h"

namespace bench {

namespace {

using emu::op;

constexpr long long frame_file_size = dev::header_size + dev::body_size;
constexpr int run_timeout_ms = 60000;

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// From one moment to another, in ms.
double span(std::int64_t from, std::int64_t to) { return ms(to - from); }

double cpu_ms(const timeval &tv) {
    return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
}

int remove_entry(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }

// A fresh working folder with the tool's "qx" capture folder (mode 0700),
// removed again with everything in it.
class work_folder {
public:
    explicit work_folder(const std::string &parent) {
        std::string tmpl = parent + "/qxbench.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("cannot make a working folder in " + parent + ": " +
                                     std::strerror(errno));
        }
        dir = tmpl;
        capture = dir + "/qx";
        mkdir(capture.c_str(), 0700);
    }
    ~work_folder() { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
    work_folder(const work_folder &) = delete;
    work_folder &operator=(const work_folder &) = delete;

    std::string dir;
    std::string capture;
};

// When each frame file is renamed into place in the capture folder:
// inotify's IN_MOVED_TO, read as it comes while the program runs.
class file_watch {
public:
    explicit file_watch(const std::string &folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    }
    ~file_watch() {
        if (fd_ >= 0) close(fd_);
    }
    file_watch(const file_watch &) = delete;
    file_watch &operator=(const file_watch &) = delete;

    // Notes the files renamed into place until `names` have all been, the
    // program `pid` has ended or `timeout_ms` have passed.
    void wait_for(const std::vector<std::string> &names, int pid, int timeout_ms) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        const std::int64_t deadline = emu::now_ns() + timeout_ms * 1000000LL;
        alignas(inotify_event) char buf[4096];
        auto all_seen = [&] {
            for (const std::string &n : names) {
                if (time_of(n) < 0) return false;
            }
            return true;
        };
        while (!all_seen()) {
            const std::int64_t left_ms = (deadline - emu::now_ns()) / 1000000;
            pollfd fds[2] = {{fd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
            const int ready = poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left_ms, 0)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            const ssize_t n = fds[0].revents != 0 ? read(fd_, buf, sizeof buf) : 0;
            const std::int64_t t = emu::now_ns();
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
                if (ev->len > 0) seen_.emplace(ev->name, t);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
            if (fds[0].revents == 0 && fds[1].revents != 0) break;   // ended, nothing more to come
        }
        if (pidfd >= 0) close(pidfd);
    }

    // When `name` was renamed into place; -1 if it was not seen.
    std::int64_t time_of(const std::string &name) const {
        auto it = seen_.find(name);
        return it == seen_.end() ? -1 : it->second;
    }

private:
    int fd_ = -1;
    std::map<std::string, std::int64_t> seen_;
};

long long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The time of the first (or last) event of a kind on an endpoint (ep 0 for
// OPEN), of one transfer (-1: any), as the test bed's trace shows it; -1 if
// there is none.
std::int64_t when(const std::vector<emu::wire_event> &log, op what, std::uint8_t ep, int transfer,
                  bool last = false) {
    std::int64_t t = -1;
    for (const emu::wire_event &e : log) {
        if (e.what == what && e.ep == ep && (transfer < 0 || e.transfer == transfer)) {
            t = e.t_ns;
            if (!last) break;
        }
    }
    return t;
}

// The bulk URBs of the test bed's one device, as its recording shows them.
struct wire_urbs {
    emu::recording rec;
    usbmon::session session;

    explicit wire_urbs(const emu::testbed &bed) : rec(bed.recorded()) {
        session = usbmon::read_session(rec.records, {rec.devices.at(0).bus, rec.devices.at(0).device, -1});
    }
    // The URBs submitted on `ep`, in order.
    std::vector<const usbmon::urb *> on(std::uint8_t ep) const {
        std::vector<const usbmon::urb *> out;
        for (const usbmon::urb &u : session.urbs) {
            if (u.submitted && u.xfer() == usbmon::bulk && u.ep() == ep) out.push_back(&u);
        }
        return out;
    }
    // When transfer `transfer` on `ep` was submitted (its first URB), on
    // CLOCK_MONOTONIC; -1 if it was not.
    std::int64_t submitted(std::uint8_t ep, int transfer) const {
        for (const usbmon::urb *u : on(ep)) {
            if (u->transfer == transfer) return rec.monotonic_ns(u->submit_ns());
        }
        return -1;
    }
    // When its last URB completed; -1 if one did not.
    std::int64_t completed(std::uint8_t ep, int transfer) const {
        std::int64_t t = -1;
        for (const usbmon::urb *u : on(ep)) {
            if (u->transfer != transfer) continue;
            if (!u->ended) return -1;
            t = std::max(t, rec.monotonic_ns(u->end_ns()));
        }
        return t;
    }
};

// A run of kind `what` that went wrong: why, the program's console and the
// wire log.
[[noreturn]] void fail(const std::string &what, const std::string &why, const emu::child &p,
                       const emu::testbed *bed = nullptr) {
    std::string s = what + " run: " + why + "\nstdout:\n" + p.out() + "stderr:\n" + p.err();
    if (bed != nullptr) s += "wire:\n" + bed->log_text();
    throw run_failure{s};
}

// The options that start `argv` in `wf` with the start marker preloaded.
emu::child_options options_for(const std::vector<std::string> &argv, const work_folder &wf) {
    emu::child_options o;
    o.argv = argv;
    o.working_dir = wf.dir;
    o.preload = {BENCH_START_MARK_LIB};
    o.env = {"BENCH_START_MARK=" + wf.dir + "/start.mark"};
    return o;
}

// The figures every kind of run has, once its program `p` has ended: wall
// (fork to exit), seg_start (fork to loaded, before main), cpu_user,
// cpu_sys, cpu and maxrss (MiB) from wait4, rss (VmHWM, MiB) from the start
// marker, and bench_cpu, this process's CPU meanwhile. Returns when the
// program was loaded.
std::int64_t common_figures(sample &s, const std::string &what, const emu::child &p, const work_folder &wf,
                            double bench_cpu, const emu::testbed *bed = nullptr) {
    std::ifstream mark(wf.dir + "/start.mark");
    std::int64_t loaded = -1;
    long long peak_kib = -1;
    if (!(mark >> loaded >> peak_kib) || loaded <= 0) fail(what, "no start mark", p, bed);
    s["wall"] = span(p.fork_time(), p.exit_time());
    s["seg_start"] = span(p.fork_time(), loaded);
    s["cpu_user"] = cpu_ms(p.usage().ru_utime);
    s["cpu_sys"] = cpu_ms(p.usage().ru_stime);
    s["cpu"] = s["cpu_user"] + s["cpu_sys"];
    s["maxrss"] = static_cast<double>(p.usage().ru_maxrss) / 1024.0;
    s["rss"] = static_cast<double>(peak_kib) / 1024.0;
    s["bench_cpu"] = bench_cpu;
    return loaded;
}

// ------------------------------------------------------------ the tool's run

// The moments of a run of the tool, in the order they happen
// (CLOCK_MONOTONIC ns; -1: not seen).
struct tool_moments {
    std::int64_t fork = -1;             // just before fork
    std::int64_t loaded = -1;           // the loader done, before main (the start marker)
    std::int64_t open = -1;             // the device node opened
    std::int64_t command_1 = -1;        // the first start-up command submitted
    std::int64_t reply_4 = -1;          // the reply to the fourth reaped
    std::int64_t command_5 = -1;
    std::int64_t reply_5 = -1;
    std::int64_t palm_read = -1;        // the palm capture's first 0x81 read submitted
    std::int64_t palm_body = -1;        // its body read completed
    std::int64_t palm_file = -1;        // qx_hand.bin renamed into place
    std::int64_t prompt_2 = -1;         // the second prompt reached this process
    std::int64_t bg_read = -1;          // the background capture's first read
    std::int64_t bg_body = -1;
    std::int64_t bg_file = -1;          // qx_bg.bin in place
    std::int64_t clear_03 = -1;         // the halt of 0x03 cleared
    std::int64_t clear_82 = -1;
    std::int64_t closing_command = -1;  // the closing command submitted
    std::int64_t closing_reply = -1;    // its reply reaped
    std::int64_t exit = -1;             // wait4 returned
};

// The moments in their order. Wire events, fork and exit are seen in this
// order; the console lines (by the child's reader) and the files (by the
// file watch) reach this process a little late at times, so they are not
// held to it.
struct moment_entry {
    const char *name;
    std::int64_t tool_moments::*at;
    bool seen_late;
};

constexpr moment_entry moment_order[] = {
    {"fork", &tool_moments::fork, false},
    {"loaded", &tool_moments::loaded, false},
    {"OPEN", &tool_moments::open, false},
    {"command 1", &tool_moments::command_1, false},
    {"reply 4", &tool_moments::reply_4, false},
    {"command 5", &tool_moments::command_5, false},
    {"reply 5", &tool_moments::reply_5, false},
    {"palm read 1", &tool_moments::palm_read, false},
    {"palm body", &tool_moments::palm_body, false},
    {"palm file", &tool_moments::palm_file, true},
    {"prompt 2", &tool_moments::prompt_2, true},
    {"background read 1", &tool_moments::bg_read, false},
    {"background body", &tool_moments::bg_body, false},
    {"background file", &tool_moments::bg_file, true},
    {"clear 0x03", &tool_moments::clear_03, false},
    {"clear 0x82", &tool_moments::clear_82, false},
    {"closing command", &tool_moments::closing_command, false},
    {"closing reply", &tool_moments::closing_reply, false},
    {"exit", &tool_moments::exit, false},
};

// "" when every moment was seen and in order; else what is wrong.
std::string out_of_order(const tool_moments &m) {
    const moment_entry *previous = nullptr;
    for (const moment_entry &e : moment_order) {
        if (m.*e.at < 0) return std::string("moment '") + e.name + "' of the run not seen";
        if (e.seen_late) continue;
        if (previous != nullptr && m.*e.at < m.*previous->at) {
            return std::string("moment '") + e.name + "' seen before '" + previous->name + "'";
        }
        previous = &e;
    }
    return "";
}

// One run of the tool against the default emulated device: Enter is written
// as soon as the first prompt appears. Sets hold (Enter held back),
// overhead and the stretches that add up to it (seg_*), the four pauses
// (pause_1..4), exchange_each, seg_to_open, seg_traffic, enter_file,
// enter_read, palm_transfer, palm_write and the common figures.
// With `replay`, the device is played from the emulator's recording of the
// same session (BENCH_RECORDING) instead of emulated.
sample run_tool(const settings &cfg, bool replay) {
    const std::string what = replay ? "replayed" : "tool";
    work_folder wf(cfg.parent);
    emu::testbed bed;
    const emu::replay_model *player = nullptr;
    if (replay) {
        emu::recording_load rec = emu::load_recording(BENCH_RECORDING);
        if (!rec.model) throw run_failure{"replayed run: " + rec.error};
        player = rec.model.get();
        bed.add(std::move(rec.model), rec.node);
    } else {
        bed.add(emu::device_spec{});
    }
    file_watch watch(wf.capture);

    const double cpu0 = self_cpu_ms();
    emu::child p(bed, options_for({BENCH_TOOL}, wf));
    std::int64_t prompt1 = -1, enter = -1;
    if (p.wait_output(">>> ", run_timeout_ms, 1)) {
        prompt1 = p.out_time(">>> ", 1);
        enter = p.write_stdin("\n");
    }
    p.close_stdin();
    watch.wait_for({"qx_hand.bin", "qx_bg.bin"}, p.pid(), run_timeout_ms);
    const int status = p.wait(run_timeout_ms);
    const double bench_cpu = self_cpu_ms() - cpu0;
    const std::vector<emu::wire_event> log = bed.log();
    const wire_urbs urbs(bed);

    if (status != 0) fail(what, "exit status " + std::to_string(status) + ", not 0", p, &bed);
    if (player != nullptr && !player->mismatch().empty()) {
        fail(what, "the replay did not match: " + player->mismatch(), p, &bed);
    }
    if (player != nullptr && !player->unused().empty()) {
        fail(what, "recorded transfers left unused: " + player->unused()[0], p, &bed);
    }
    if (prompt1 < 0) fail(what, "no first prompt", p, &bed);
    if (p.out_time("saved ", 2) < 0) fail(what, "fewer than two 'saved' lines", p, &bed);
    for (const char *f : {"qx_hand.bin", "qx_bg.bin"}) {
        const long long size = file_size(wf.capture + "/" + f);
        if (size != frame_file_size) {
            fail(what, std::string(f) + " has " + std::to_string(size) + " bytes, not " +
                 std::to_string(frame_file_size), p, &bed);
        }
    }

    sample s;
    tool_moments m;
    m.loaded = common_figures(s, what, p, wf, bench_cpu, &bed);
    std::vector<int> body_transfers;
    for (const usbmon::urb *u : urbs.on(dev::ep_frame_in)) {
        if (static_cast<int>(u->length()) == dev::body_read_size) body_transfers.push_back(u->transfer);
    }
    if (body_transfers.size() != 2) fail(what, "not two frame body reads on the wire", p, &bed);

    m.fork = p.fork_time();
    m.open = when(log, op::open, 0, -1);
    m.command_1 = urbs.submitted(dev::ep_cmd_out, 0);
    m.reply_4 = when(log, op::reap, dev::ep_reply_in, 3);
    m.command_5 = urbs.submitted(dev::ep_cmd_out, 4);
    m.reply_5 = when(log, op::reap, dev::ep_reply_in, 4);
    m.palm_read = urbs.submitted(dev::ep_frame_in, 0);
    m.palm_body = urbs.completed(dev::ep_frame_in, body_transfers[0]);
    m.palm_file = watch.time_of("qx_hand.bin");
    m.prompt_2 = p.out_time(">>> ", 2);
    m.bg_read = urbs.submitted(dev::ep_frame_in, body_transfers[0] + 1);
    m.bg_body = urbs.completed(dev::ep_frame_in, body_transfers[1]);
    m.bg_file = watch.time_of("qx_bg.bin");
    m.clear_03 = when(log, op::clear_halt, dev::ep_cmd_out, -1);
    m.clear_82 = when(log, op::clear_halt, dev::ep_reply_in, -1);
    m.closing_command = urbs.submitted(dev::ep_cmd_out, 5);
    m.closing_reply = when(log, op::reap, dev::ep_reply_in, 5);
    m.exit = p.exit_time();
    if (const std::string wrong = out_of_order(m); !wrong.empty()) fail(what, wrong, p, &bed);

    const double hold = span(prompt1, enter);
    s["hold"] = hold;
    s["overhead"] = s["wall"] - hold - pauses_ms;
    s["seg_libusb"] = span(m.loaded, m.open);
    s["seg_setup"] = span(m.open, m.command_1);
    s["seg_exchanges"] = span(m.command_1, m.reply_4) + span(m.command_5, m.reply_5);
    s["seg_captures"] = span(m.palm_read, m.palm_body) + span(m.bg_read, m.bg_body);
    s["seg_writes"] = span(m.palm_body, m.palm_file) + span(m.bg_body, m.bg_file);
    s["seg_console"] = span(m.palm_file, m.prompt_2);
    s["seg_closing"] = span(m.bg_file, m.clear_03) + span(m.clear_03, m.clear_82) +
                       span(m.closing_command, m.closing_reply);
    s["seg_exit"] = span(m.closing_reply, m.exit);
    s["pause_1"] = span(m.reply_4, m.command_5);
    s["pause_2"] = span(m.reply_5, m.palm_read) - hold;
    s["pause_3"] = span(m.prompt_2, m.bg_read);
    s["pause_4"] = span(m.clear_82, m.closing_command);
    s["seg_pauses"] = s["pause_1"] - dev::pause_after_start_4_ms + s["pause_2"] - dev::pause_after_start_5_ms +
                      s["pause_3"] - dev::pause_before_background_ms + s["pause_4"] -
                      dev::pause_before_close_ms;
    // The stretches cover the run from fork to exit exactly once.
    double covered = 0;
    for (const char *k : {"seg_start", "seg_libusb", "seg_setup", "seg_exchanges", "seg_captures", "seg_writes",
                          "seg_console", "seg_closing", "seg_exit", "seg_pauses"}) {
        covered += s[k];
    }
    if (std::fabs(covered - s["overhead"]) > 0.001) fail(what, "the stretches do not add up to the overhead", p, &bed);
    s["exchange_each"] = (span(m.command_1, m.reply_4) + span(m.command_5, m.reply_5) +
                          span(m.closing_command, m.closing_reply)) / 6.0;
    s["seg_to_open"] = span(m.fork, m.open);
    s["seg_traffic"] = span(m.command_1, m.closing_reply) - hold - pauses_ms;
    s["enter_file"] = span(enter, m.palm_file);
    s["enter_read"] = span(enter, m.palm_read);
    s["palm_transfer"] = span(m.palm_read, m.palm_body);
    s["palm_write"] = span(m.palm_body, m.palm_file);
    return s;
}

// ------------------------------------------------------------ other runs

// One run of the tool with no device attached: "no device", exit 1. Sets
// seg_libusb, seg_exit and the common figures.
sample run_no_device(const settings &cfg) {
    work_folder wf(cfg.parent);
    emu::testbed bed;
    const double cpu0 = self_cpu_ms();
    emu::child p(bed, options_for({BENCH_TOOL}, wf));
    p.close_stdin();
    const int status = p.wait(run_timeout_ms);
    const double bench_cpu = self_cpu_ms() - cpu0;
    const std::string what = "no-device";
    if (status != dev::exit_no_device) fail(what, "exit status " + std::to_string(status) + ", not 1", p, &bed);
    if (p.out() != "no device\n") fail(what, "standard output is not just 'no device'", p, &bed);

    sample s;
    const std::int64_t loaded = common_figures(s, what, p, wf, bench_cpu, &bed);
    const std::int64_t said = p.out_time("no device", 1);
    s["seg_libusb"] = span(loaded, said);
    s["seg_exit"] = span(said, p.exit_time());
    return s;
}

// One run of the plain libusb probe against the default emulated device:
// its single exchange, or (`traffic`) the same transfers as a run of the
// tool. Sets overhead (= wall: it has no pauses), seg_libusb, seg_setup,
// exchange_each, seg_traffic, seg_to_open, seg_exit and the common figures.
sample run_probe(const settings &cfg, bool traffic) {
    work_folder wf(cfg.parent);
    emu::testbed bed;
    bed.add(emu::device_spec{});
    const double cpu0 = self_cpu_ms();
    std::vector<std::string> argv = {BENCH_PROBE};
    if (traffic) argv.emplace_back("--traffic");
    emu::child p(bed, options_for(argv, wf));
    p.close_stdin();
    const int status = p.wait(run_timeout_ms);
    const double bench_cpu = self_cpu_ms() - cpu0;
    const std::vector<emu::wire_event> log = bed.log();
    const wire_urbs urbs(bed);
    const std::string what = traffic ? "traffic" : "probe";
    if (status != 0) fail(what, "exit status " + std::to_string(status) + ", not 0", p, &bed);

    sample s;
    const std::int64_t loaded = common_figures(s, what, p, wf, bench_cpu, &bed);
    const std::int64_t open = when(log, op::open, 0, -1);
    const std::int64_t sent = urbs.submitted(dev::ep_cmd_out, 0);
    const std::int64_t reply = when(log, op::reap, dev::ep_reply_in, 0);
    const std::int64_t last_reply = when(log, op::reap, dev::ep_reply_in, traffic ? 5 : 0);
    if (open < 0 || sent < 0 || reply < 0 || last_reply < 0) fail(what, "exchanges not seen on the wire", p, &bed);
    // A run's transfers: six command frames and two frames, each a header
    // read and a body read.
    const std::size_t commands = urbs.on(dev::ep_cmd_out).size();
    std::size_t bodies = 0;
    for (const usbmon::urb *u : urbs.on(dev::ep_frame_in)) {
        bodies += static_cast<int>(u->length()) == dev::body_read_size ? 1U : 0U;
    }
    if (traffic && (commands != 6 || bodies != 2)) {
        fail(what, std::to_string(commands) + " command frames and " + std::to_string(bodies) +
                   " body reads, not a run's 6 and 2", p, &bed);
    }
    s["seg_libusb"] = span(loaded, open);
    s["seg_setup"] = span(open, sent);
    s["exchange_each"] = span(sent, reply);
    s["seg_traffic"] = span(sent, last_reply);
    s["seg_to_open"] = span(p.fork_time(), open);
    s["overhead"] = s["wall"];
    s["seg_exit"] = span(last_reply, p.exit_time());
    return s;
}

// ------------------------------------------------------------ the viewer

// The two frames of a run as the emulated device sends them (cnt 1, the
// palm; cnt 2, the background) in the capture folder.
void write_run_frames(const work_folder &wf) {
    for (const std::uint32_t cnt : {1u, 2u}) {
        emu::bytes f = emu::frame_header(cnt, 1, dev::header_size);
        const emu::bytes body = emu::frame_body(cnt, dev::body_size);
        f.insert(f.end(), body.begin(), body.end());
        std::ofstream out(wf.capture + (cnt == 1 ? "/qx_hand.bin" : "/qx_bg.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char *>(f.data()), static_cast<std::streamsize>(f.size()));
        if (!out) throw run_failure{"cannot write the frames for the viewer in " + wf.capture};
    }
}

// One run of qx_view on the palm frame of a run (`pair` false: the width
// search and the frame's PNG) or on the run's folder (both frames, their
// difference and the sheet). Sets, for a frame, seg_search (to the width
// line) and seg_png (to the "wrote" line), for a pair seg_frames (to the
// pair line) and seg_sheet (to the sheet's "wrote" line); seg_exit and the
// common figures.
sample run_viewer(const settings &cfg, bool pair) {
    work_folder wf(cfg.parent);
    write_run_frames(wf);
    const double cpu0 = self_cpu_ms();
    const std::vector<std::string> argv =
        pair ? std::vector<std::string>{BENCH_VIEWER, "--pair", wf.capture}
             : std::vector<std::string>{BENCH_VIEWER, wf.capture + "/qx_hand.bin"};
    emu::child p(options_for(argv, wf));
    p.close_stdin();
    const int status = p.wait(run_timeout_ms);
    const double bench_cpu = self_cpu_ms() - cpu0;
    const std::string what = pair ? "qx_view --pair" : "qx_view";
    if (status != 0) fail(what, "exit status " + std::to_string(status) + ", not 0", p);
    if (p.out().find("  width: 160 (score ") == std::string::npos) fail(what, "the row width 160 not found", p);
    if (file_size(wf.capture + (pair ? "/qx_frames.png" : "/qx_hand.bin.png")) <= 0) fail(what, "no picture written", p);

    sample s;
    const std::int64_t loaded = common_figures(s, what, p, wf, bench_cpu);
    std::int64_t last = -1;
    if (pair) {
        const std::int64_t frames = p.out_time("\npair: ", 1), sheet = p.out_time("  wrote ", 4);
        if (frames < 0 || sheet < 0) fail(what, "the pair's lines not seen", p);
        s["seg_frames"] = span(loaded, frames);
        s["seg_sheet"] = span(frames, sheet);
        last = sheet;
    } else {
        const std::int64_t width = p.out_time("  width: ", 1), wrote = p.out_time("  wrote ", 1);
        if (width < 0 || wrote < 0) fail(what, "the width and wrote lines not seen", p);
        s["seg_search"] = span(loaded, width);
        s["seg_png"] = span(width, wrote);
        last = wrote;
    }
    s["seg_exit"] = span(last, p.exit_time());
    return s;
}

}  // namespace

double self_cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return cpu_ms(ru.ru_utime) + cpu_ms(ru.ru_stime);
}

// The kinds of run a round makes, in this order; the report's sections
// (report.cpp) name them.
const std::vector<run_kind> &run_kinds() {
    static const std::vector<run_kind> kinds = {
        {"tool", [](const settings &c) { return run_tool(c, false); }},
        {"replay", [](const settings &c) { return run_tool(c, true); }},
        {"nodev", run_no_device},
        {"probe", [](const settings &c) { return run_probe(c, false); }},
        {"traffic", [](const settings &c) { return run_probe(c, true); }},
        {"view_frame", [](const settings &c) { return run_viewer(c, false); }},
        {"view_pair", [](const settings &c) { return run_viewer(c, true); }},
    };
    return kinds;
}

}  // namespace bench
