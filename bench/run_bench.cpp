// What a run of the capture tool costs besides its mandated pauses.
//
//   run_bench [-n RUNS] [-w WARMUP] [-a COUNTED] [-d FOLDER]
//
// Runs, RUNS times each and interleaved, after WARMUP rounds that are not
// counted: the test copy of the tool (usb_official_t, which saves into "qx"
// below its working folder, so no user's /tmp/qx is touched) against an
// emulated device that answers at once; the tool with no device attached;
// and two plain libusb programs through the same emulation, usb_probe (one
// exchange) and usb_probe --traffic (a run's transfers without its pauses,
// console or files), so that the emulation's cost shows apart from the
// tool's. COUNTED more runs of each are made under an allocation counter,
// apart from the timed ones so that its cost stays out of the times. Prints a
// table of medians and spreads on standard output, progress on standard
// error.
//
// Exit status: 0; 1 when a run went wrong (its reason is printed) or the
// allocation counter failed its own check; 2 when the tool's own code made a
// heap allocation (where from is printed); 64 on a bad argument.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <libusb.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "device.h"
#include "emulator.h"
#include "process.h"

namespace {

using emu::op;
using bench::now_ns;

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

constexpr int pauses_ms = dev::pause_after_start_4_ms + dev::pause_after_start_5_ms +
                          dev::pause_before_background_ms + dev::pause_before_close_ms;
constexpr long long frame_file_size = dev::header_size + dev::body_size;
constexpr int run_timeout_ms = 60000;

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

double cpu_ms(const timeval &tv) {
    return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
}

double self_cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return cpu_ms(ru.ru_utime) + cpu_ms(ru.ru_stime);
}

// ------------------------------------------------------------ working folder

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

// When each frame file was renamed into place in the capture folder.
class file_watch {
public:
    explicit file_watch(const std::string &folder) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
        if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { loop(); });
    }
    ~file_watch() {
        if (stop_[1] >= 0) {
            const char c = 0;
            if (write(stop_[1], &c, 1) < 0) {
                // The loop also ends when the pipe closes.
            }
        }
        thread_.join();
        for (int fd : {fd_, stop_[0], stop_[1]}) {
            if (fd >= 0) close(fd);
        }
    }
    file_watch(const file_watch &) = delete;
    file_watch &operator=(const file_watch &) = delete;

    std::int64_t time_of(const std::string &name) const {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = seen_.find(name);
        return it == seen_.end() ? -1 : it->second;
    }

private:
    void loop() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) {
                const ssize_t n = read(fd_, buf, sizeof buf);
                const std::int64_t t = now_ns();
                for (ssize_t at = 0; n > 0 && at < n;) {
                    const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
                    if (ev->len > 0) {
                        std::lock_guard<std::mutex> lock(mu_);
                        seen_.emplace(ev->name, t);
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
            if (fds[1].revents != 0) return;
        }
    }

    int fd_ = -1;
    int stop_[2] = {-1, -1};
    mutable std::mutex mu_;
    std::map<std::string, std::int64_t> seen_;
    std::thread thread_;
};

long long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The start marker's file: when the program was loaded, and its peak
// resident memory (KiB) at exit.
struct start_mark {
    std::int64_t loaded_ns = -1;
    long long peak_kib = -1;
};

std::optional<start_mark> read_mark(const std::string &path) {
    std::ifstream f(path);
    start_mark m;
    long long t = -1;
    if (f >> t >> m.peak_kib && t > 0) {
        m.loaded_ns = t;
        return m;
    }
    return std::nullopt;
}

// ------------------------------------------------------------ the wire log

// The time of the first (or last) event of a kind on an endpoint (ep 0 for
// OPEN), of one transfer (-1: any); -1 if there is none.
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

// ------------------------------------------------------------ samples

// Figures of one run, by row name, in milliseconds (or MiB for memory).
using sample = std::map<std::string, double>;

struct run_failure {
    std::string what;
};

struct settings {
    std::string parent = "/tmp";
    int runs = 10;
    int warmup = 1;
    int counted = 1;
};

// Resource rows common to every kind of run.
void add_usage(sample &s, const bench::exit_info &x, double bench_cpu) {
    s["cpu_user"] = cpu_ms(x.usage.ru_utime);
    s["cpu_sys"] = cpu_ms(x.usage.ru_stime);
    s["cpu"] = s["cpu_user"] + s["cpu_sys"];
    s["maxrss"] = static_cast<double>(x.usage.ru_maxrss) / 1024.0;
    s["bench_cpu"] = bench_cpu;
}

std::string describe(const bench::process &p, const emu::testbed *bed) {
    std::string s = "stdout:\n" + p.out() + "stderr:\n" + p.err();
    if (bed != nullptr) s += "wire:\n" + bed->log_text();
    return s;
}

struct preloads {
    std::string mark_lib;
    std::string count_lib;
};

// Starts `argv` against `bed` (nullptr: no emulation) in `wf`, with the start
// marker, or with the allocation counter when `count_file` is given.
bench::process_options options_for(const std::vector<std::string> &argv, const emu::testbed *bed,
                                   const work_folder &wf, const preloads &libs,
                                   const std::string &count_file) {
    bench::process_options o;
    o.argv = argv;
    o.working_dir = wf.dir;
    if (bed != nullptr) o.umockdev_dir = bed->root_dir();
    if (count_file.empty()) {
        o.preload = {libs.mark_lib};
        o.env = {"BENCH_START_MARK=" + wf.dir + "/start.mark"};
    } else {
        o.preload = {libs.count_lib};
        o.env = {"BENCH_ALLOC_COUNT=" + count_file};
    }
    return o;
}

// One run of the tool against the default emulated device: Enter is written
// as soon as the first prompt appears.
sample run_tool(const settings &cfg, const preloads &libs, const std::string &count_file) {
    work_folder wf(cfg.parent);
    emu::testbed bed;
    bed.add(emu::device_spec{});
    file_watch watch(wf.capture);

    const double cpu0 = self_cpu_ms();
    bench::process p(options_for({BENCH_TOOL}, &bed, wf, libs, count_file));
    std::int64_t prompt1 = -1, enter = -1;
    if (p.wait_output(">>> ", 1, run_timeout_ms)) {
        prompt1 = p.out_time(">>> ", 1);
        enter = p.write_stdin("\n");
    }
    p.close_stdin();
    const bench::exit_info x = p.wait(run_timeout_ms);
    const double bench_cpu = self_cpu_ms() - cpu0;
    const std::vector<emu::wire_event> log = bed.log();

    auto fail = [&](const std::string &why) {
        throw run_failure{"tool run: " + why + "\n" + describe(p, &bed)};
    };
    if (x.status != 0) fail("exit status " + std::to_string(x.status) + ", not 0");
    if (prompt1 < 0) fail("no first prompt");
    if (p.out_time("saved ", 2) < 0) fail("fewer than two 'saved' lines");
    for (const char *f : {"qx_hand.bin", "qx_bg.bin"}) {
        const long long size = file_size(wf.capture + "/" + f);
        if (size != frame_file_size) {
            fail(std::string(f) + " has " + std::to_string(size) + " bytes, not " +
                 std::to_string(frame_file_size));
        }
    }

    sample s;
    add_usage(s, x, bench_cpu);
    if (!count_file.empty()) return s;

    const std::optional<start_mark> mark = read_mark(wf.dir + "/start.mark");
    if (!mark) fail("no start mark");
    s["rss"] = static_cast<double>(mark->peak_kib) / 1024.0;
    std::vector<int> body_transfers;
    for (const emu::wire_event &e : emu::select(log, op::submit, dev::ep_frame_in)) {
        if (e.length == dev::body_read_size) body_transfers.push_back(e.transfer);
    }
    if (body_transfers.size() != 2) fail("not two frame body reads on the wire");
    std::int64_t bg_first_read = -1;
    for (const emu::wire_event &e : emu::select(log, op::submit, dev::ep_frame_in)) {
        if (e.transfer > body_transfers[0]) {
            bg_first_read = e.t_ns;
            break;
        }
    }

    const std::int64_t t[] = {
        /* 0 fork          */ p.fork_time(),
        /* 1 loaded        */ mark->loaded_ns,
        /* 2 OPEN          */ when(log, op::open, 0, -1),
        /* 3 command 1     */ when(log, op::submit, dev::ep_cmd_out, 0),
        /* 4 reply 4       */ when(log, op::reap, dev::ep_reply_in, 3),
        /* 5 command 5     */ when(log, op::submit, dev::ep_cmd_out, 4),
        /* 6 reply 5       */ when(log, op::reap, dev::ep_reply_in, 4),
        /* 7 palm read 1   */ when(log, op::submit, dev::ep_frame_in, 0),
        /* 8 palm body     */ when(log, op::complete, dev::ep_frame_in, body_transfers[0], true),
        /* 9 palm file     */ watch.time_of("qx_hand.bin"),
        /* 10 prompt 2     */ p.out_time(">>> ", 2),
        /* 11 bg read 1    */ bg_first_read,
        /* 12 bg body      */ when(log, op::complete, dev::ep_frame_in, body_transfers[1], true),
        /* 13 bg file      */ watch.time_of("qx_bg.bin"),
        /* 14 clear 0x03   */ when(log, op::clear_halt, dev::ep_cmd_out, -1),
        /* 15 clear 0x82   */ when(log, op::clear_halt, dev::ep_reply_in, -1),
        /* 16 closing cmd  */ when(log, op::submit, dev::ep_cmd_out, 5),
        /* 17 closing rep  */ when(log, op::reap, dev::ep_reply_in, 5),
        /* 18 exit         */ x.t_exit,
    };
    // Wire events, fork and exit come in this order; the console lines and
    // the files are seen by threads of this process, a little late at times.
    std::size_t previous = 0;
    for (std::size_t i = 0; i < sizeof t / sizeof t[0]; ++i) {
        if (t[i] < 0) fail("moment " + std::to_string(i) + " of the run not seen");
        if (i == 9 || i == 10 || i == 13) continue;
        if (t[i] < t[previous]) {
            fail("moment " + std::to_string(i) + " seen before moment " + std::to_string(previous));
        }
        previous = i;
    }
    auto d = [&t](int a, int b) { return ms(t[b] - t[a]); };
    const double hold = ms(enter - prompt1);

    s["wall"] = d(0, 18);
    s["hold"] = hold;
    s["overhead"] = d(0, 18) - hold - pauses_ms;
    s["seg_start"] = d(0, 1);
    s["seg_libusb"] = d(1, 2);
    s["seg_setup"] = d(2, 3);
    s["seg_exchanges"] = d(3, 4) + d(5, 6);
    s["seg_captures"] = d(7, 8) + d(11, 12);
    s["seg_writes"] = d(8, 9) + d(12, 13);
    s["seg_console"] = d(9, 10);
    s["seg_closing"] = d(13, 14) + d(14, 15) + d(16, 17);
    s["seg_exit"] = d(17, 18);
    s["pause_1"] = d(4, 5);
    s["pause_2"] = d(6, 7) - hold;
    s["pause_3"] = d(10, 11);
    s["pause_4"] = d(15, 16);
    s["seg_pauses"] = s["pause_1"] - dev::pause_after_start_4_ms + s["pause_2"] -
                      dev::pause_after_start_5_ms + s["pause_3"] -
                      dev::pause_before_background_ms + s["pause_4"] - dev::pause_before_close_ms;
    // The stretches cover the run from fork to exit exactly once.
    double covered = 0;
    for (const char *k : {"seg_start", "seg_libusb", "seg_setup", "seg_exchanges", "seg_captures",
                          "seg_writes", "seg_console", "seg_closing", "seg_exit", "seg_pauses"}) {
        covered += s[k];
    }
    if (std::fabs(covered - s["overhead"]) > 0.001) fail("the stretches do not add up to the overhead");
    s["exchange_each"] = (d(3, 4) + d(5, 6) + d(16, 17)) / 6.0;
    s["seg_to_open"] = d(0, 2);
    s["seg_traffic"] = d(3, 17) - hold - pauses_ms;
    s["enter_file"] = ms(t[9] - enter);
    s["enter_read"] = ms(t[7] - enter);
    s["palm_transfer"] = d(7, 8);
    s["palm_write"] = d(8, 9);
    return s;
}

// One run of the tool with no device attached: "no device", exit 1.
sample run_no_device(const settings &cfg, const preloads &libs, const std::string &count_file) {
    work_folder wf(cfg.parent);
    emu::testbed bed;
    const double cpu0 = self_cpu_ms();
    bench::process p(options_for({BENCH_TOOL}, &bed, wf, libs, count_file));
    p.close_stdin();
    const bench::exit_info x = p.wait(run_timeout_ms);
    const double bench_cpu = self_cpu_ms() - cpu0;
    auto fail = [&](const std::string &why) {
        throw run_failure{"no-device run: " + why + "\n" + describe(p, &bed)};
    };
    if (x.status != dev::exit_no_device) fail("exit status " + std::to_string(x.status) + ", not 1");
    if (p.out() != "no device\n") fail("standard output is not just 'no device'");

    sample s;
    add_usage(s, x, bench_cpu);
    if (!count_file.empty()) return s;
    const std::optional<start_mark> mark = read_mark(wf.dir + "/start.mark");
    if (!mark) fail("no start mark");
    s["rss"] = static_cast<double>(mark->peak_kib) / 1024.0;
    const std::int64_t said = p.out_time("no device", 1);
    s["wall"] = ms(x.t_exit - p.fork_time());
    s["seg_start"] = ms(mark->loaded_ns - p.fork_time());
    s["seg_libusb"] = ms(said - mark->loaded_ns);
    s["seg_exit"] = ms(x.t_exit - said);
    return s;
}

// One run of the plain libusb probe against the default emulated device:
// its single exchange, or (`traffic`) the same transfers as a run of the tool.
sample run_probe_kind(const settings &cfg, const preloads &libs, const std::string &count_file,
                      bool traffic) {
    work_folder wf(cfg.parent);
    emu::testbed bed;
    bed.add(emu::device_spec{});
    const double cpu0 = self_cpu_ms();
    std::vector<std::string> argv = {BENCH_PROBE};
    if (traffic) argv.emplace_back("--traffic");
    bench::process p(options_for(argv, &bed, wf, libs, count_file));
    p.close_stdin();
    const bench::exit_info x = p.wait(run_timeout_ms);
    const double bench_cpu = self_cpu_ms() - cpu0;
    const std::vector<emu::wire_event> log = bed.log();
    auto fail = [&](const std::string &why) {
        throw run_failure{std::string(traffic ? "traffic" : "probe") + " run: " + why + "\n" +
                          describe(p, &bed)};
    };
    if (x.status != 0) fail("exit status " + std::to_string(x.status) + ", not 0");

    sample s;
    add_usage(s, x, bench_cpu);
    if (!count_file.empty()) return s;
    const std::optional<start_mark> mark = read_mark(wf.dir + "/start.mark");
    if (!mark) fail("no start mark");
    s["rss"] = static_cast<double>(mark->peak_kib) / 1024.0;
    const int last = traffic ? 5 : 0;
    const std::int64_t open = when(log, op::open, 0, -1);
    const std::int64_t sent = when(log, op::submit, dev::ep_cmd_out, 0);
    const std::int64_t reply = when(log, op::reap, dev::ep_reply_in, 0);
    const std::int64_t last_reply = when(log, op::reap, dev::ep_reply_in, last);
    if (open < 0 || sent < 0 || reply < 0 || last_reply < 0) fail("exchanges not seen on the wire");
    s["wall"] = ms(x.t_exit - p.fork_time());
    s["seg_start"] = ms(mark->loaded_ns - p.fork_time());
    s["seg_libusb"] = ms(open - mark->loaded_ns);
    s["seg_setup"] = ms(sent - open);
    s["exchange_each"] = ms(reply - sent);
    s["seg_traffic"] = ms(last_reply - sent);
    s["seg_to_open"] = ms(open - p.fork_time());
    s["overhead"] = s["wall"];   // it has no pauses
    s["seg_exit"] = ms(x.t_exit - last_reply);
    return s;
}

sample run_probe(const settings &cfg, const preloads &libs, const std::string &count_file) {
    return run_probe_kind(cfg, libs, count_file, false);
}

sample run_traffic(const settings &cfg, const preloads &libs, const std::string &count_file) {
    return run_probe_kind(cfg, libs, count_file, true);
}

// ------------------------------------------------------------ allocations

struct object_allocs {
    double allocs = 0;
    double bytes = 0;
    double frees = 0;
};

struct alloc_report {
    std::map<std::string, object_allocs> objects;   // by short name
    std::vector<std::string> main_callers;          // offsets into the program
};

std::string short_name(const std::string &path) {
    if (path == "(main program)" || path == "(unknown)") return path;
    std::string base = path.substr(path.rfind('/') + 1);
    const std::size_t so = base.find(".so");
    return so == std::string::npos ? base : base.substr(0, so);
}

alloc_report read_allocs(const std::string &path) {
    alloc_report r;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind;
        std::getline(in, kind, '\t');
        if (kind == "object") {
            std::string name;
            std::getline(in, name, '\t');
            object_allocs a;
            in >> a.allocs >> a.bytes >> a.frees;
            object_allocs &o = r.objects[short_name(name)];
            o.allocs += a.allocs;
            o.bytes += a.bytes;
            o.frees += a.frees;
        } else if (kind == "caller") {
            std::string offset;
            in >> offset;
            r.main_callers.push_back(offset);
        }
    }
    return r;
}

// Makes one run under the allocation counter and returns what it saw.
template <class Run>
alloc_report counted_run(Run run, const settings &cfg, const preloads &libs) {
    std::string file = cfg.parent + "/qxbench-allocs.XXXXXX";
    const int fd = mkstemp(file.data());
    if (fd < 0) throw std::runtime_error("cannot make a file in " + cfg.parent);
    close(fd);
    try {
        run(cfg, libs, file);
    } catch (...) {
        unlink(file.c_str());
        throw;
    }
    alloc_report r = read_allocs(file);
    unlink(file.c_str());
    if (r.objects.empty()) throw std::runtime_error("the allocation counter wrote nothing");
    return r;
}

// ------------------------------------------------------------ statistics

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(at));
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

std::vector<double> column(const std::vector<sample> &samples, const std::string &key) {
    std::vector<double> v;
    for (const sample &s : samples) {
        auto it = s.find(key);
        if (it != s.end()) v.push_back(it->second);
    }
    return v;
}

double median_of(const std::vector<sample> &samples, const std::string &key) {
    return percentile(column(samples, key), 0.5);
}

void heading(const char *title, const char *unit) {
    std::printf("\n%-46s %9s %9s %9s %9s %9s  %s\n", title, "median", "p10", "p90", "min", "max", unit);
}

// One row: median, p10, p90, min, max; then `extra` (a share, an excess).
void row(const char *label, const std::vector<double> &v, const std::string &extra = "") {
    if (v.empty()) {
        std::printf("%-46s %9s\n", label, "-");
        return;
    }
    std::printf("%-46s %9.3f %9.3f %9.3f %9.3f %9.3f  %s\n", label, percentile(v, 0.5),
                percentile(v, 0.1), percentile(v, 0.9), percentile(v, 0.0), percentile(v, 1.0),
                extra.c_str());
}

std::string share(double part, double whole) {
    char b[32];
    std::snprintf(b, sizeof b, "%5.1f%%", whole > 0 ? 100.0 * part / whole : 0.0);
    return b;
}

std::string excess(const std::vector<double> &v, int constant) {
    char b[48];
    std::snprintf(b, sizeof b, "%+8.3f over %d", percentile(v, 0.5) - constant, constant);
    return b;
}

// ------------------------------------------------------------ machine

std::string cpu_model() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("model name", 0) == 0) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "unknown processor";
}

std::string fs_type(const std::string &path) {
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0) return "unknown";
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53UL: return "ext4";
    case 0x01021994UL: return "tmpfs";
    case 0x794C7630UL: return "overlayfs";
    case 0x9123683EUL: return "btrfs";
    case 0x58465342UL: return "xfs";
    default: {
        char b[32];
        std::snprintf(b, sizeof b, "type 0x%lx", static_cast<unsigned long>(st.f_type));
        return b;
    }
    }
}

int usage() {
    std::fprintf(stderr, "usage: run_bench [-n RUNS] [-w WARMUP] [-a COUNTED] [-d FOLDER]\n"
                         "  -n RUNS     timed runs of each kind (default 10)\n"
                         "  -w WARMUP   uncounted rounds first (default 1)\n"
                         "  -a COUNTED  runs of each kind under the allocation counter (default 1)\n"
                         "  -d FOLDER   where the working folders are made (default $TMPDIR or /tmp)\n");
    return 64;
}

bool parse_count(const char *s, int min, int *out) {
    char *end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < min || v > 100000) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    settings cfg;
    if (const char *tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0') cfg.parent = tmp;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "-n" && has_value) {
            if (!parse_count(argv[++i], 1, &cfg.runs)) return usage();
        } else if (a == "-w" && has_value) {
            if (!parse_count(argv[++i], 0, &cfg.warmup)) return usage();
        } else if (a == "-a" && has_value) {
            if (!parse_count(argv[++i], 0, &cfg.counted)) return usage();
        } else if (a == "-d" && has_value) {
            cfg.parent = argv[++i];
        } else {
            return usage();
        }
    }

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const preloads libs{BENCH_START_MARK_LIB, BENCH_ALLOC_COUNT_LIB};
    const bool tool_sanitized = BENCH_TOOL_SANITIZED != 0;
    std::vector<std::string> failures;
    auto attempt = [&](const std::function<void()> &f) {
        try {
            f();
        } catch (const run_failure &e) {
            // A run cut short by a stop request is no fault of the tool's.
            if (stop_requested == 0) failures.push_back(e.what);
        } catch (const std::exception &e) {
            failures.push_back(e.what());
        }
    };

    // Timed runs, the three kinds interleaved.
    std::vector<sample> tool, nodev, probe, traffic;
    const int rounds = cfg.warmup + cfg.runs;
    for (int r = 0; r < rounds && stop_requested == 0 && failures.empty(); ++r) {
        const bool warm = r < cfg.warmup;
        std::fprintf(stderr, "run_bench: %s %d/%d\n", warm ? "warm-up" : "round",
                     warm ? r + 1 : r - cfg.warmup + 1, warm ? cfg.warmup : cfg.runs);
        attempt([&] {
            sample s = run_tool(cfg, libs, "");
            if (!warm) tool.push_back(s);
        });
        attempt([&] {
            sample s = run_no_device(cfg, libs, "");
            if (!warm) nodev.push_back(s);
        });
        attempt([&] {
            sample s = run_probe(cfg, libs, "");
            if (!warm) probe.push_back(s);
        });
        attempt([&] {
            sample s = run_traffic(cfg, libs, "");
            if (!warm) traffic.push_back(s);
        });
    }

    // The counter's own check, then the counted runs.
    bool counter_ok = false;
    std::string counter_note;
    std::vector<alloc_report> tool_allocs, nodev_allocs, probe_allocs, traffic_allocs;
    if (cfg.counted > 0 && stop_requested == 0 && failures.empty()) {
        std::fprintf(stderr, "run_bench: allocation counter\n");
        attempt([&] {
            work_folder wf(cfg.parent);
            const std::string file = wf.dir + "/allocs";
            bench::process_options o;
            o.argv = {BENCH_CALIBRATE};
            o.preload = {libs.count_lib};
            o.env = {"BENCH_ALLOC_COUNT=" + file};
            bench::process p(o);
            p.close_stdin();
            const int status = p.wait(run_timeout_ms).status;
            const alloc_report r = read_allocs(file);
            const auto own = r.objects.find("(main program)");
            const auto libc = r.objects.find("libc");
            const double own_allocs = own == r.objects.end() ? 0 : own->second.allocs;
            const double own_frees = own == r.objects.end() ? 0 : own->second.frees;
            const double libc_allocs = libc == r.objects.end() ? 0 : libc->second.allocs;
            counter_ok = status == 0 && own_allocs == 5 && own_frees == 6 && libc_allocs >= 1;
            char b[160];
            std::snprintf(b, sizeof b,
                          "a check program's own code made %.0f allocations and %.0f frees "
                          "(expected 5 and 6), its C library %.0f (expected >= 1)",
                          own_allocs, own_frees, libc_allocs);
            counter_note = b;
            if (!counter_ok) failures.push_back("allocation counter check failed: " + counter_note);
        });
        for (int r = 0; r < cfg.counted && counter_ok && stop_requested == 0; ++r) {
            if (!tool_sanitized) {
                attempt([&] { tool_allocs.push_back(counted_run(run_tool, cfg, libs)); });
                attempt([&] { nodev_allocs.push_back(counted_run(run_no_device, cfg, libs)); });
            }
            attempt([&] { probe_allocs.push_back(counted_run(run_probe, cfg, libs)); });
            attempt([&] { traffic_allocs.push_back(counted_run(run_traffic, cfg, libs)); });
        }
    }

    // ---------------------------------------------------------------- report
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    utsname un{};
    uname(&un);
    const libusb_version *lv = libusb_get_version();
    std::printf("usb_official: the cost of a run besides its mandated pauses\n");
    std::printf("tool:    usb_official_t, the test copy of the tool (%s build), which saves into\n"
                "         qx/ below its working folder: a fresh one per run in %s (%s),\n"
                "         so no user's /tmp/qx is touched; %s\n",
                BENCH_BUILD_TYPE, cfg.parent.c_str(), fs_type(cfg.parent).c_str(), BENCH_TOOL);
    std::printf("device:  the emulated device with its defaults (it answers at once), through\n"
                "         umockdev and libusb %u.%u.%u\n",
                lv->major, lv->minor, lv->micro);
    std::printf("machine: %ld cores, %s, Linux %s\n", cores, cpu_model().c_str(), un.release);
    std::printf("runs:    %zu timed of each kind, one after another, after %d warm-up round(s);\n"
                "         %d more of each under the allocation counter\n",
                tool.size(), cfg.warmup, cfg.counted);
    std::printf("Absolute times vary from machine to machine: compare the overhead and the ratios.\n");
    std::printf("Times in ms; p10/p90 interpolated between runs.\n");
    if (tool_sanitized) {
        std::printf("NOTE: the tool is built with sanitizers: its times are not representative and\n"
                    "      its allocations are not counted.\n");
    }

    // The stretches of a run, each with its share of `whole`.
    using part = std::pair<const char *, const char *>;   // label, key
    auto parts_of = [&](const std::vector<sample> &v, double whole, std::initializer_list<part> parts) {
        for (const auto &[label, key] : parts) row(label, column(v, key), share(median_of(v, key), whole));
    };

    if (!tool.empty()) {
        const double over = median_of(tool, "overhead");
        heading("Run with the device", "ms");
        row("wall time (fork to exit)", column(tool, "wall"));
        std::printf("%-46s %9d\n", "mandated pauses (300 + 500 + 3000 + 100)", pauses_ms);
        row("Enter held back (prompt 1 seen to Enter)", column(tool, "hold"));
        row("overhead (wall - pauses - Enter held back)", column(tool, "overhead"), "share");
        parts_of(tool, over, {
            {"  process start (fork to loaded, before main)", "seg_start"},
            {"  libusb set-up, enumeration (to OPEN)", "seg_libusb"},
            {"  device set-up (OPEN to command 1)", "seg_setup"},
            {"  start-up exchanges (5)", "seg_exchanges"},
            {"  frame reads (2 captures, first read to body)", "seg_captures"},
            {"  file writes (2, body read to file in place)", "seg_writes"},
            {"  saved line and prompt 2", "seg_console"},
            {"  closing (halts, closing exchange)", "seg_closing"},
            {"  exit (closing reply to exit)", "seg_exit"},
            {"  pauses' excess over their constants", "seg_pauses"},
        });

        heading("Mandated pauses on the wire", "ms");
        row("reply 4 -> command 5", column(tool, "pause_1"),
            excess(column(tool, "pause_1"), dev::pause_after_start_4_ms));
        row("reply 5 -> first 0x81 read (less Enter held)", column(tool, "pause_2"),
            excess(column(tool, "pause_2"), dev::pause_after_start_5_ms));
        row("prompt 2 -> background's first 0x81 read", column(tool, "pause_3"),
            excess(column(tool, "pause_3"), dev::pause_before_background_ms));
        row("second CLEAR_HALT -> closing command", column(tool, "pause_4"),
            excess(column(tool, "pause_4"), dev::pause_before_close_ms));

        heading("Enter to the palm frame file in place", "ms");
        row("Enter written -> qx_hand.bin renamed in place", column(tool, "enter_file"));
        row("  Enter -> first 0x81 read", column(tool, "enter_read"));
        row("  first 0x81 read -> body read complete", column(tool, "palm_transfer"));
        row("  body read complete -> file in place", column(tool, "palm_write"));
    }

    auto resources = [](const std::vector<sample> &v) {
        row("CPU user", column(v, "cpu_user"));
        row("CPU system", column(v, "cpu_sys"));
        row("CPU total (user + system)", column(v, "cpu"));
        row("peak resident memory, VmHWM (MiB)", column(v, "rss"));
        row("ru_maxrss from wait4 (MiB; see the notes)", column(v, "maxrss"));
        row("this process's CPU (harness, emulated device)", column(v, "bench_cpu"));
    };
    if (!tool.empty()) {
        heading("The tool's resources (CPU from wait4)", "ms");
        resources(tool);
    }

    if (!nodev.empty()) {
        const double wall = median_of(nodev, "wall");
        heading("Run with no device (to 'no device', exit 1)", "ms");
        row("wall time = overhead", column(nodev, "wall"), "share");
        parts_of(nodev, wall, {
            {"  process start (fork to loaded, before main)", "seg_start"},
            {"  libusb set-up, enumeration (to 'no device')", "seg_libusb"},
            {"  exit ('no device' to exit)", "seg_exit"},
        });
        resources(nodev);
    }

    if (!probe.empty()) {
        const double wall = median_of(probe, "wall");
        heading("Plain libusb probe through the emulation", "ms");
        row("wall time", column(probe, "wall"), "share");
        parts_of(probe, wall, {
            {"  process start (fork to loaded, before main)", "seg_start"},
            {"  libusb set-up, enumeration (to OPEN)", "seg_libusb"},
            {"  claim interface (OPEN to command)", "seg_setup"},
            {"  one exchange (4 out, 4096 in)", "exchange_each"},
            {"  close, exit (reply to exit)", "seg_exit"},
        });
        resources(probe);
    }

    if (!traffic.empty()) {
        const double wall = median_of(traffic, "wall");
        heading("Plain libusb program, a run's transfers", "ms");
        row("wall time", column(traffic, "wall"), "share");
        parts_of(traffic, wall, {
            {"  process start (fork to loaded, before main)", "seg_start"},
            {"  libusb set-up, enumeration (to OPEN)", "seg_libusb"},
            {"  device set-up (OPEN to command 1)", "seg_setup"},
            {"  command 1 to closing reply", "seg_traffic"},
            {"  close, exit (closing reply to exit)", "seg_exit"},
        });
        resources(traffic);
    }

    auto compare = [](const char *title, const char *other, const std::vector<sample> &a,
                      const std::vector<sample> &b,
                      const std::vector<std::pair<const char *, const char *>> &rows) {
        std::printf("\n%-46s %9s %9s %9s %9s\n", title, "tool", other, "ratio", "tool-it");
        for (const auto &[label, key] : rows) {
            const double x = median_of(a, key), y = median_of(b, key);
            std::printf("%-46s %9.3f %9.3f %9.2f %+9.3f\n", label, x, y, y > 0 ? x / y : 0.0, x - y);
        }
    };
    if (!tool.empty() && !probe.empty()) {
        compare("The tool against the minimal probe (medians)", "probe", tool, probe,
                {{"process start", "seg_start"},
                 {"libusb set-up, enumeration (to OPEN)", "seg_libusb"},
                 {"one command exchange", "exchange_each"}});
    }
    if (!tool.empty() && !traffic.empty()) {
        compare("The tool against a run's transfers (medians)", "plain", tool, traffic,
                {{"fork to OPEN", "seg_to_open"},
                 {"device set-up (OPEN to command 1)", "seg_setup"},
                 {"command 1 to closing reply, less pauses", "seg_traffic"},
                 {"exit", "seg_exit"},
                 {"overhead | plain program's wall time", "overhead"},
                 {"CPU total", "cpu"},
                 {"peak resident memory (MiB)", "rss"}});
        std::printf("A ratio near 1 is libusb's and the emulation's cost; the difference is what\n"
                    "the tool itself adds (console, pauses' excess, frame files and their fsync).\n");
    }

    bool own_allocation = false;
    if (cfg.counted > 0) {
        std::printf("\nHeap allocations by the immediate caller's object: calls (KiB asked for),\n"
                    "medians of the counted runs\n");
        if (!counter_note.empty()) {
            std::printf("counter check: %s: %s\n", counter_ok ? "ok" : "FAILED", counter_note.c_str());
        }
        std::map<std::string, int> names;
        for (const auto *runs : {&tool_allocs, &nodev_allocs, &probe_allocs, &traffic_allocs}) {
            for (const alloc_report &r : *runs) {
                for (const auto &o : r.objects) names[o.first] = 0;
            }
        }
        names["(main program)"] = 0;
        std::printf("%-22s %16s %16s %16s %16s\n", "object", "tool run", "no device", "probe",
                    "run's transfers");
        auto cell = [](const std::vector<alloc_report> &runs, const std::string &name) -> std::string {
            if (runs.empty()) return "-";
            std::vector<double> n, kib;
            for (const alloc_report &r : runs) {
                auto it = r.objects.find(name);
                n.push_back(it == r.objects.end() ? 0 : it->second.allocs);
                kib.push_back(it == r.objects.end() ? 0 : it->second.bytes / 1024.0);
            }
            char b[48];
            std::snprintf(b, sizeof b, "%.0f (%.1fK)", percentile(n, 0.5), percentile(kib, 0.5));
            return b;
        };
        // The program's own code first, then libusb and the C library, then the rest.
        std::vector<std::string> order = {"(main program)", "libusb-1.0", "libc"};
        for (const auto &n : names) {
            if (std::find(order.begin(), order.end(), n.first) == order.end()) order.push_back(n.first);
        }
        for (const std::string &n : order) {
            if (names.count(n) == 0) continue;
            const std::string label = n == "(main program)" ? "the program's own code" : n;
            std::printf("%-22s %16s %16s %16s %16s\n", label.c_str(), cell(tool_allocs, n).c_str(),
                        cell(nodev_allocs, n).c_str(), cell(probe_allocs, n).c_str(),
                        cell(traffic_allocs, n).c_str());
        }
        std::vector<std::string> callers;
        for (const auto *runs : {&tool_allocs, &nodev_allocs}) {
            for (const alloc_report &r : *runs) {
                for (const std::string &c : r.main_callers) {
                    if (std::find(callers.begin(), callers.end(), c) == callers.end()) callers.push_back(c);
                }
            }
        }
        if (tool_allocs.empty()) {
            std::printf("The tool's own allocations: not counted.\n");
        } else if (callers.empty()) {
            std::printf("The tool's own code made no heap allocation (stack buffers only), as required;\n"
                        "libusb, the C library and the emulation's preload make the rest.\n");
        } else {
            own_allocation = true;
            std::printf("The tool's own code ALLOCATED, which it must not; call sites:\n");
            for (const std::string &c : callers) {
                std::printf("  %s+%s", BENCH_TOOL, c.c_str());
                const std::string cmd = std::string("addr2line -f -C -i -e '") + BENCH_TOOL + "' " + c +
                                        " 2>/dev/null";
                if (FILE *f = popen(cmd.c_str(), "r")) {
                    char line[512];
                    while (std::fgets(line, sizeof line, f) != nullptr) {
                        line[std::strcspn(line, "\n")] = '\0';
                        std::printf("  %s", line);
                    }
                    pclose(f);
                }
                std::printf("\n");
            }
        }
    }

    std::printf(
        "\nNotes\n"
        "- The indented rows of a run add up to its overhead (or wall time): each is a stretch\n"
        "  between two moments seen from outside: fork and exit in this process, 'loaded' by a\n"
        "  preloaded marker, wire events when the emulated device handled the ioctl, console\n"
        "  lines when they reached this process, frame files when renamed into place (inotify).\n"
        "- Every emulated ioctl is a round trip through umockdev's socket; that, not the tool,\n"
        "  is most of each exchange and of each pause's excess (compare the plain programs).\n"
        "- Pauses made with ppoll carry the kernel's poll timer slack, 0.1%% of the timeout\n"
        "  (up to 3 ms on the 3 s pause); the 100 ms one is a nanosleep (50 us slack).\n"
        "- File writes include fsync, so they depend on the folder's filesystem (-d FOLDER).\n"
        "- CPU: the total is exact, the user/system split is sampled at the kernel's tick.\n"
        "- ru_maxrss also holds the forking process's own peak (Linux carries it over exec),\n"
        "  so the program's peak is its VmHWM, read at exit by the marker.\n"
        "- Allocations are counted in separate runs, by the object holding the immediate\n"
        "  caller; an allocation a library makes for the program (stdio's buffer) is the\n"
        "  library's.\n");

    if (stop_requested != 0) std::printf("\nStopped before the end: figures are partial.\n");
    if (!failures.empty()) {
        std::printf("\n%zu run(s) went wrong; the first:\n%s\n", failures.size(), failures.front().c_str());
        return 1;
    }
    return own_allocation ? 2 : 0;
}
