// The tool on the real Linux USB stack: Debian's kernel in a QEMU guest,
// the emulated device served to it over USB/IP (usbip_device on vhci-hcd),
// the tool on the kernel's usbfs, and each run judged from the kernel's own
// usbmon capture by the same wire-derived oracle as the emulated runs.
//
// `kernel_test --boot` runs every scenario below in guests side by side, a
// few VMs as the processor count allows, each running its share of the
// scenarios one after another (each with its own device attach, capture and
// detach); results go to KERNEL_OUT/vmN/NAME. Under CTest the same is done
// in steps, the fixture of the others: `--image` (kernel.boot.image)
// clears the results and makes the guest image, then `--vm V N`
// (kernel.boot.vmV) runs VM V of N, each a test of its own, as many at a
// time as CTest has room for. Every other case judges one scenario's
// results: by the oracle, and beside our usbfs model's recording of the
// same run made on the host (model_check.h; in KERNEL_OUT/model/NAME). The
// field recording scenario is judged by replaying, on the host, the folder
// scripts/record made in the guest. A machine without QEMU, the packages or
// a guest that starts fails kernel.boot.* with the reason, and every case with
// "did not run".
//
// Built a second time as kernel_arm64_test (GUEST_ARCH "arm64", the ctest
// label kernel_arm64): the same scenarios and judges in the arm64 guest
// (Debian's arm64 kernel under emulation, the programs of the arm64 build),
// but for the field recording (its umockdev-record and bash are amd64's),
// and one more: the arm64 Debian package installed in the guest.
//
// Built again as gadget_test and gadget_arm64_test (GADGET_TIER, the labels
// gadget and gadget_arm64): the device is a gadget of the guest's own kernel
// (gadget_device on gadgetfs and dummy_hcd, tests/guest/gadget-run), so that
// the kernel moves the data packet by packet at the speed dummy_hcd is
// loaded with; each scenario runs at high and at full speed (the names end
// in _high and _full), judged by the same judges from the capture of
// dummy_hcd's bus and beside our model run at the same packet size.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fstream>

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "model_check.h"

// What a scenario left of a run of the tool (scripts/guest-run).
namespace kernel {

namespace {

std::string slurp(const std::string &path, bool &ok) {
    std::ifstream f(path, std::ios::binary);
    ok = static_cast<bool>(f);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

// One run of the tool in the guest (guest_launch's results).
struct tool_run {
    bool ok = false;        // the result was there and could be read
    std::string why;        // if not
    std::string dir;        // the run's folder: stdout, stderr, result, qx/
    int status = -1;        // exit status, 128 + signal, -1 killed at its limit
    int signal = 0;         // the signal that ended it, 0 for an exit
    std::int64_t start_ns = 0, signal_ns = 0, end_ns = 0;   // CLOCK_REALTIME of the guest
    std::string out, err;
};


tool_run read_run(const std::string &dir) {
    tool_run r;
    r.dir = dir;
    bool ok = false;
    const std::string result = slurp(dir + "/result", ok);
    if (!ok) {
        r.why = "no " + dir + "/result: the tool was not run to its end";
        return r;
    }
    std::istringstream s(result);
    std::string line;
    int fields = 0;
    while (std::getline(s, line)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const long long v = std::stoll(line.substr(eq + 1));
        if (name == "status") r.status = static_cast<int>(v);
        else if (name == "signal") r.signal = static_cast<int>(v);
        else if (name == "start_ns") r.start_ns = v;
        else if (name == "signal_ns") r.signal_ns = v;
        else if (name == "end_ns") r.end_ns = v;
        else continue;
        ++fields;
    }
    r.out = slurp(dir + "/stdout", ok);
    r.err = slurp(dir + "/stderr", ok);
    r.ok = fields == 5;
    if (!r.ok) r.why = dir + "/result is incomplete: " + result;
    return r;
}

}  // namespace kernel

namespace {

#ifndef GUEST_ARCH
#define GUEST_ARCH "amd64"
#endif
constexpr bool on_arm64 = std::string_view(GUEST_ARCH) == "arm64";
#ifndef CAPTURE_DIR
#define CAPTURE_DIR "/tmp/qx"   // the package's frame folder; only the arm64 guest has the package
#endif

enum class judge {
    promise,   // the run kept its promise, whatever the device did (faults included)
    stop,      // stopped by a signal: the device still stopped cleanly
    unplug,    // the device gone during a frame read
    gadget_unplug,   // the gadget gone from dummy_hcd's bus during a frame read
    busy,      // a second instance while the first holds the device
    access,    // a node the user may not open
    field,     // scripts/record run in the guest: its recording replays on the host
    package,   // the Debian package's tool: "no device" alone, then a whole session
};

struct scenario {
    const char *name;
    const char *plan;   // the guest script and its arguments (no blanks within one)
    judge how;
    int sig = 0;        // judge::stop: the signal sent
    int commands = 0;   // judge::stop: the start-up commands sent before it
    int saved = 0;      // judge::stop: the frame files saved before it
    // judge::promise: a completion the fault must have given on the wire
    // (status, and actual length unless -1); ep 0: none asked.
    std::uint8_t ep = 0;
    int status = 0;
    int length = -1;
    // Why the run is not compared with our usbfs model's recording of it
    // (nullptr: it is).
    const char *not_beside_model = nullptr;
    // judge::promise: the byte of the device's palm frame body that the
    // saved file's body begins with, the bytes before it lost with the
    // header's packet, zeros after what the read took (-1: the file is not
    // compared with the device's frame).
    int body_from = -1;
};

void PrintTo(const scenario &s, std::ostream *os) { *os << s.name; }

// The needles the stop scenarios wait for on the tool's standard output:
// the line of the fourth command (the 300 ms pause follows it), of the
// fifth (500 ms), and the second prompt (the 3 s pause).
#define AFTER_FOURTH "--when 6bb6b672[8] --after 120"
#define AFTER_FIFTH "--when 6bb6b673[4] --after 200"
#define IN_THREE_S "--when 移开,3 --after 1200"

// The speeds the device is served at, with the bulk endpoints' packets of
// each: full (64 bytes), high (512; the tier's own, the scenarios' names
// without a suffix) and SuperSpeed (1024, on vhci's USB 3 root hub).
struct speed {
    const char *name;     // --speed's word
    const char *suffix;   // of the scenarios' names
    int packet;           // of the bulk endpoints
    // What the kernel's sysfs shows of a device it enumerated at that
    // speed: its `speed` (Mbit/s), its `version` (bcdUSB) and endpoint 0's
    // packet size (at SuperSpeed 512, whatever bMaxPacketSize0 says).
    const char *sysfs_speed, *version;
    int ep0_packet;
};
constexpr speed speeds[] = {{"full", "_full", 64, "12", "2.00", 64},
                            {"high", "", 512, "480", "2.00", 64},
                            {"super", "_super", 1024, "5000", "3.00", 512}};

std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> w;
    std::istringstream in(s);
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// The speed a scenario serves the device at: its plan's --speed, else high.
[[maybe_unused]] const speed &speed_of(const scenario &s) {
    const std::vector<std::string> w = words(s.plan);
    for (std::size_t i = 0; i + 1 < w.size() && w[i] != "--"; ++i) {
        if (w[i] != "--speed") continue;
        for (const speed &v : speeds) {
            if (w[i + 1] == v.name) return v;
        }
    }
    return speeds[1];
}

// The scenarios whose outcome depends on the packet size, at every speed:
// the whole run, babble in the body read, a body longer than the read, a
// header that comes with more bytes in its packets, a frame of whole
// packets, a zero-length packet. What the fault must give on the wire at
// each speed (full, high, super), and where the saved body begins in the
// device's.
struct by_speed {
    int status, length, body_from;
};
struct speed_row {
    const char *name, *options;
    std::uint8_t ep;
    by_speed at[3];
};
const speed_row speed_rows[] = {
    {"happy_path", "", 0, {{0, -1, 0}, {0, -1, 0}, {0, -1, 0}}},
    // The babbling device fills the read (its last bytes 0xBB) and the
    // read ends with -EOVERFLOW, as a host controller reports babble. Over
    // USB/IP that is the device's word at every speed; at full speed no
    // 64-byte packet can overflow a read of 625 whole packets on a real
    // bus, which ends it full with 0 (the gadget tier runs babble at high
    // speed alone for that).
    {"babble_in_body", "--fault 0x81:1:overflow", 0x81,
     {{-EOVERFLOW, 40000, -1}, {-EOVERFLOW, 40000, -1}, {-EOVERFLOW, 40000, -1}}},
    // The read takes its 40,000 bytes: 625 packets of 64, so at full speed
    // it ends full; 40,000 is no multiple of 512 or 1024, so at high speed
    // and SuperSpeed the packet that does not fit whole is babble.
    {"body_longer_than_the_read", "--body-len 45000", 0x81,
     {{0, 40000, 0}, {-EOVERFLOW, 40000, 0}, {-EOVERFLOW, 40000, 0}}},
    // The body right behind the header in the same packets: the 64-byte
    // header read meets a packet of 64, 512 or 1024 bytes, the header and
    // the body's first 36, 484 or 996 bytes. At full speed the read ends
    // full; at high speed and SuperSpeed the packet is babble, its bytes
    // past the read lost. Either way the body read begins at the next
    // packet, so the body's first 36, 484 or 996 bytes never reach the
    // file, and the body read ends that much short, at the frame's end.
    // The console still says "saved" with the frame's cnt and type.
    {"header_with_the_bodys_first_bytes", "--header-with-body", 0x81,
     {{0, 64, 36}, {-EOVERFLOW, 64, 484}, {-EOVERFLOW, 64, 996}}},
    // 38,912 bytes are 38 packets of 1024, 76 of 512, 608 of 64: the body
    // read ends with the zero-length packet that follows them.
    {"frame_on_a_packet_boundary", "--body-len 38912", 0x81, {{0, 38912, 0}, {0, 38912, 0}, {0, 38912, 0}}},
    {"zero_length_body", "--fault 0x81:1:zero-length", 0x81, {{0, 0, -1}, {0, 0, -1}, {0, 0, -1}}},
};

// speed_rows at every speed, in the order full, high, super for each row.
std::vector<scenario> at_every_speed() {
    static std::deque<std::string> text;   // the names and plans, which stay where they are
    std::vector<scenario> r;
    for (const speed_row &w : speed_rows) {
        for (std::size_t i = 0; i < std::size(speeds); ++i) {
            const speed &v = speeds[i];
            const bool high = v.packet == 512;
            text.push_back(std::string(w.name) + v.suffix);
            const char *name = text.back().c_str();
            std::string plan = "tool-run";
            if (!high) plan += std::string(" --speed ") + v.name;
            if (*w.options != 0) plan += std::string(" ") + w.options;
            text.push_back(plan + " --");
            scenario x{name, text.back().c_str(), judge::promise};
            x.ep = w.ep;
            x.status = w.at[i].status;
            x.length = w.at[i].length;
            x.body_from = w.at[i].body_from;
            r.push_back(x);
        }
    }
    return r;
}

const std::vector<scenario> &all_scenarios() {
    static const std::vector<scenario> s = [] {
        std::vector<scenario> r = at_every_speed();
        const std::vector<scenario> once = {
            {"stalled_reply", "tool-run --fault 0x82:1:stall --", judge::promise, 0, 0, 0, 0x82, -EPIPE, 0},
            {"stalled_closing_command_write", "tool-run --fault 0x03:5:stall --", judge::promise, 0, 0, 0, 0x03, -EPIPE,
             0},
            // libusb's timeout cancels the URB: it completes with -ENOENT.
            {"reply_never_completes", "tool-run --fault 0x82:0:hang --", judge::promise, 0, 0, 0, 0x82, -ENOENT, 0},
            {"frame_read_never_completes", "tool-run --fault 0x81:0:hang --", judge::promise, 0, 0, 0, 0x81, -ENOENT,
             0},
            {"unplugged_during_body_read", "tool-run --fault 0x81:1:unplug --", judge::unplug},
            {"unplugged_during_header_read", "tool-run --fault 0x81:0:unplug --", judge::unplug},
            {"two_instances", "two-instances", judge::busy},
            {"unprivileged_user", "unprivileged", judge::access, 0, 0, 0, 0, 0, -1,
             "the node's mode refuses the open before any URB, so the kernel's capture of the run is empty (the "
             "judge checks that), and run_emulated runs the tool as root only"},
            {"field_recording", "field-record", judge::field, 0, 0, 0, 0, 0, -1,
             "the run is scripts/record's, whose console is more than the tool's; the recording it made is "
             "replayed on the host instead"},
            {"sigint_after_fourth_command", "tool-run -- --signal 2 " AFTER_FOURTH, judge::stop, SIGINT, 4, 0},
            {"sigterm_after_fourth_command", "tool-run -- --signal 15 " AFTER_FOURTH, judge::stop, SIGTERM, 4, 0},
            {"sighup_after_fourth_command", "tool-run -- --signal 1 " AFTER_FOURTH, judge::stop, SIGHUP, 4, 0},
            {"sigint_after_fifth_command", "tool-run -- --signal 2 " AFTER_FIFTH, judge::stop, SIGINT, 5, 0},
            {"sigterm_after_fifth_command", "tool-run -- --signal 15 " AFTER_FIFTH, judge::stop, SIGTERM, 5, 0},
            {"sighup_after_fifth_command", "tool-run -- --signal 1 " AFTER_FIFTH, judge::stop, SIGHUP, 5, 0},
            {"sigint_in_background_pause", "tool-run -- --signal 2 " IN_THREE_S, judge::stop, SIGINT, 5, 1},
            {"sigterm_in_background_pause", "tool-run -- --signal 15 " IN_THREE_S, judge::stop, SIGTERM, 5, 1},
            {"sighup_in_background_pause", "tool-run -- --signal 1 " IN_THREE_S, judge::stop, SIGHUP, 5, 1},
            // The package saves in its build's folder, which the guest makes first.
            {"installed_package", "package " CAPTURE_DIR, judge::package, 0, 0, 0, 0, 0, -1,
             "the packaged tool saves its frames in its build's folder, not the test copy's; the happy path "
             "compares the same session with the model"},
        };
        r.insert(r.end(), once.begin(), once.end());
        return r;
    }();
    return s;
}

#ifdef GADGET_TIER
// The gadget tier's scenarios, each at both speeds (names and plans kept
// here). At full speed (64-byte packets) every read of the tool (4096, 64
// and 40,000 bytes) is a whole number of packets: a read that meets more
// data ends full, without babble, and a babbling device goes on into the
// next read, so the babble fault runs at high speed alone. There is no
// SuperSpeed here: gadgetfs describes full- and high-speed endpoints only
// (no SuperSpeed endpoint companions), so dummy_hcd would bind it at high
// speed at most; SuperSpeed is the USB/IP tiers' (at_every_speed).
const std::vector<scenario> &gadget_scenarios() {
    static std::vector<std::string> text;
    static const std::vector<scenario> s = [] {
        struct row {
            const char *name, *options;
            judge how;
            std::uint8_t ep;
            int high_status, high_length, full_status, full_length;
            bool high_only;
            const char *not_beside_model = nullptr;
        };
        const row rows[] = {
            {"happy_path", "", judge::promise, 0, 0, -1, 0, -1, false},
            {"stalled_reply", "--fault 0x82:1:stall", judge::promise, 0x82, -EPIPE, 0, -EPIPE, 0, false},
            {"stalled_closing_command_write", "--fault 0x03:5:stall", judge::promise, 0x03, -EPIPE, 0, -EPIPE, 0,
             false},
            {"stalled_body_read", "--fault 0x81:1:stall", judge::promise, 0x81, -EPIPE, 0, -EPIPE, 0, false},
            {"reply_never_completes", "--fault 0x82:0:hang", judge::promise, 0x82, -ENOENT, 0, -ENOENT, 0, false},
            {"frame_read_never_completes", "--fault 0x81:0:hang", judge::promise, 0x81, -ENOENT, 0, -ENOENT, 0,
             false},
            // The babbling device fills the read: the kernel ends it with all
            // 40,000 bytes and -EOVERFLOW.
            {"babble_in_body", "--fault 0x81:1:overflow", judge::promise, 0x81, -EOVERFLOW, 40000, 0, 0, true},
            // 40,000 is no multiple of 512: the packet that does not fit is
            // babble; it is a multiple of 64: at full speed the read ends full.
            {"body_longer_than_the_read", "--body-len 45000", judge::promise, 0x81, -EOVERFLOW, 40000, 0, 40000,
             false},
            // 38,400 bytes are whole packets at either speed: a zero-length
            // packet ends the body.
            {"frame_on_a_packet_boundary", "--body-len 38400", judge::promise, 0x81, 0, 38400, 0, 38400, false},
            {"zero_length_body", "--fault 0x81:1:zero-length", judge::promise, 0x81, 0, 0, 0, 0, false},
            // A 512-byte header packet in the 64-byte header read: babble at
            // high speed; at full speed the header comes in 64-byte packets.
            {"header_read_meets_a_longer_packet", "--header-len 512", judge::promise, 0x81, -EOVERFLOW, 64, 0, 64,
             false},
            {"unplugged_during_body_read", "--fault 0x81:1:unplug", judge::gadget_unplug, 0, 0, -1, 0, -1, false,
             "dummy_hcd ends the read under way with -EPROTO when the gadget leaves the bus (it finds no "
             "endpoint of the gadget), unless the hub's disconnect comes first (-ESHUTDOWN), where the "
             "model, as vhci over USB/IP, always ends it with -ESHUTDOWN; after -EPROTO the tool meets the "
             "unplug at its next read"},
        };
        text.reserve(2 * std::size(rows) * 2);
        std::vector<scenario> r;
        for (const char *speed : {"high", "full"}) {
            const bool high = std::string_view(speed) == "high";
            for (const row &w : rows) {
                if (w.high_only && !high) continue;
                text.push_back(std::string(w.name) + "_" + speed);
                const char *name = text.back().c_str();
                text.push_back(std::string("gadget-run ") + speed + (*w.options != 0 ? " " : "") + w.options + " --");
                scenario x{name, text.back().c_str(), w.how};
                x.ep = w.ep;
                x.status = high ? w.high_status : w.full_status;
                x.length = high ? w.high_length : w.full_length;
                x.not_beside_model = w.not_beside_model;
                r.push_back(x);
            }
        }
        return r;
    }();
    return s;
}
#endif

// This guest's scenarios: the package is installed in the arm64 guest alone,
// and the field recording runs in the amd64 guest alone.
const std::vector<scenario> &scenarios() {
#ifdef GADGET_TIER
    return gadget_scenarios();
#endif
    static const std::vector<scenario> s = [] {
        std::vector<scenario> r;
        for (const scenario &x : all_scenarios()) {
            if (x.how == judge::package ? on_arm64 : !(on_arm64 && x.how == judge::field)) r.push_back(x);
        }
        return r;
    }();
    return s;
}

// ------------------------------------------------------------ the VMs

// A guest mostly waits (the tool's pauses and timeouts): its emulated
// processor keeps about half a core busy, so one VM per three cores, and two
// even on a small machine.
int vm_count() {
    // The processors this process may use (as nproc counts them).
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0
                          ? CPU_COUNT(&set)
                          : static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    const int n = cores / 3;
    return std::clamp(n, 2, static_cast<int>(scenarios().size()));
}

// Removes what an earlier run left and makes the guest image, once, so that
// the VMs do not build it side by side; what guest-image says on standard
// error is passed on, the folder it prints is not. 0 when the image is made.
int prepare() {
    const std::string out = KERNEL_OUT;
    std::error_code gone;
    std::filesystem::remove_all(out, gone);
    if (gone) {
        std::fprintf(stderr, "kernel_test: cannot remove %s: %s\n", out.c_str(), gone.message().c_str());
        return 1;
    }
    mkdir(out.c_str(), 0755);
    harness::program_options image_options;
    image_options.timeout_ms = 600 * 1000;   // a kernel package fetched, then unpacked
    const harness::program_result image =
        harness::run_program({GUEST_IMAGE, "-a", GUEST_ARCH, BUILD_ROOT}, image_options);
    std::fputs(image.err.c_str(), stderr);
    if (image.status != 0) {
        std::fprintf(stderr, "kernel_test: the guest image could not be built (%s)\n",
                     image.timed_out ? "killed at its time limit" : "see above");
        return 1;
    }
    return 0;
}

// Starts VM `v` of `vms` on its share of the scenarios (every vms-th from
// the v-th), its runner on this program's own console; the results go to
// KERNEL_OUT/vmV. The runner's own hard timeout ends a VM that hangs.
std::unique_ptr<emu::child> start_vm(int v, int vms) {
    const std::string out = KERNEL_OUT;
    std::string plan_text;
    for (std::size_t i = static_cast<std::size_t>(v); i < scenarios().size(); i += static_cast<std::size_t>(vms)) {
        plan_text += std::string(scenarios()[i].name) + " " + scenarios()[i].plan + "\n";
    }
    const std::string plan = out + "/plan" + std::to_string(v);
    harness::write_file(plan, plan_text);
    emu::child_options o;
    o.argv = {GUEST_RUN, "-a", GUEST_ARCH, "-b", BUILD_ROOT, out + "/vm" + std::to_string(v), plan};
    o.inherit_streams = true;
    return std::make_unique<emu::child>(o);
}

// How a VM's runner ended: 0 every scenario ran to its end, 1 not, 2 the
// VM could not start.
int end_of(emu::child &run) {
    if (run.exec_error() != 0) {
        std::fprintf(stderr, "kernel_test: %s: %s\n", GUEST_RUN, std::strerror(run.exec_error()));
    }
    const int end = run.wait(24 * 3600 * 1000);
    return run.exec_error() != 0 ? 2 : WIFEXITED(run.wait_status()) && end >= 0 ? end : 1;
}

int verdict(int worst) {
    if (worst == 2) {
        std::fprintf(stderr, "kernel_test: a VM could not start (QEMU or the guest image missing; "
                             "scripts/install-deps installs them)\n");
    }
    return worst == 0 ? 0 : 1;
}

// Runs every scenario, in vm_count() VMs side by side; 0 when each ran to
// its end.
int boot() {
    if (prepare() != 0) return 1;
    const int vms = vm_count();
    std::vector<std::unique_ptr<emu::child>> runs;
    for (int v = 0; v < vms; ++v) runs.push_back(start_vm(v, vms));
    int worst = 0;
    for (const std::unique_ptr<emu::child> &run : runs) worst = std::max(worst, end_of(*run));
    std::printf("kernel_test: %zu scenarios in %d %s VMs\n", scenarios().size(), vms, GUEST_ARCH);
    return verdict(worst);
}

// Runs VM `v` of `vms` alone (after prepare()), so that a test runner can
// run the VMs as tests of their own, as many at a time as it has room for.
int boot_vm(int v, int vms) {
    std::unique_ptr<emu::child> run = start_vm(v, vms);
    const int worst = end_of(*run);
    std::printf("kernel_test: VM %d of %d (%s), every %d-th scenario from the %d-th\n", v, vms, GUEST_ARCH, vms, v);
    return verdict(worst);
}

// ------------------------------------------------------------ the judges

// Where the VMs left scenario `name`; "" if no VM ran it.
std::string scenario_dir(const std::string &name) {
    // The VMs may have run as tests of their own, some not at all: each
    // folder is looked in.
    for (int v = 0; v < 64; ++v) {
        const std::string at = std::string(KERNEL_OUT) + "/vm" + std::to_string(v) + "/" + name;
        struct stat st{};
        if (stat(at.c_str(), &st) == 0) return at;
    }
    return "";
}

// The run as the checker takes it: the kernel's capture, read in the run's time.
harness::run_result as_result(const kernel::tool_run &t, const std::vector<usbmon::record> &records) {
    harness::run_result r;
    r.status = t.status;
    r.out = t.out;
    r.err = t.err;
    r.recording.records = records;
    r.from_ns = t.start_ns;
    r.to_ns = t.end_ns;
    r.capture_dir = t.dir + "/qx";
    return r;
}

class kernel_scenario : public ::testing::TestWithParam<scenario> {
protected:
    void SetUp() override {
        dir_ = scenario_dir(GetParam().name);
        ASSERT_FALSE(dir_.empty()) << GetParam().name << " did not run (see the output of kernel.boot)";
        bool ok = false;
        const std::string done = harness::read_file(dir_ + "/done", &ok);
        ASSERT_TRUE(ok) << GetParam().name << " did not end in the guest; " << dir_ << "/scenario.log:\n"
                        << harness::read_file(dir_ + "/scenario.log");
        EXPECT_EQ(done, "0\n") << dir_ << "/scenario.log:\n" << harness::read_file(dir_ + "/scenario.log");
        // The bus the scenario captured (dummy_hcd's for a gadget), else 1.
        bool has_bus = false;
        const std::string bus = harness::read_file(dir_ + "/bus", &has_bus);
        if (has_bus) bus_ = std::atoi(bus.c_str());
        usbmon::capture cap;
        std::string error;
        ASSERT_TRUE(usbmon::read(dir_ + "/capture.pcap", cap, error)) << error;
        EXPECT_EQ(cap.link_type, usbmon::link_mmapped);
        records_ = cap.records;
    }

    void TearDown() override {
        if (HasFailure()) std::printf("kept: %s (capture.pcap opens in Wireshark)\n", dir_.c_str());
    }

    kernel::tool_run run(const std::string &which) {
        kernel::tool_run r = kernel::read_run(dir_ + "/" + which);
        EXPECT_TRUE(r.ok) << r.why;
        return r;
    }

    harness::run_result result_of(const kernel::tool_run &r) const { return as_result(r, records_); }

    // The device's number on its bus, as the capture shows it.
    int device_number() const {
        for (const usbmon::record &r : records_) {
            if (r.bus == bus_ && r.device != 1 && r.device != 0) return r.device;
        }
        return -1;
    }

    std::string dir_;
    int bus_ = 1;
    std::vector<usbmon::record> records_;
};

// The URBs the session shows submitted in [from, to].
std::vector<usbmon::urb> submits_between(const usbmon::session &s, std::int64_t from, std::int64_t to) {
    std::vector<usbmon::urb> r;
    for (const usbmon::urb &u : s.urbs) {
        if (u.submitted && u.submit_ns() >= from && u.submit_ns() <= to) r.push_back(u);
    }
    return r;
}

using harness::wire::frames_hex;

bool is_exchange(const std::string &l) {
    return l.rfind("cmd ", 0) == 0 || l.rfind("WRITE ", 0) == 0 || l.rfind("READ ", 0) == 0;
}

void judge_promise(const scenario &s, const harness::run_result &r, const kernel::tool_run &t) {
    const harness::wire::view v = harness::wire::of(r);
    ASSERT_FALSE(v.session.events.empty()) << "no traffic of the device in the capture";
    // Slack for a guest whose processor is emulated, beside other guests.
    harness::expect_promise_kept(r, r.capture_dir, t.end_ns - t.start_ns, 8000);
    if (s.ep != 0) {
        bool seen = false;
        for (const usbmon::urb &u : v.session.urbs) {
            if (u.ep() != s.ep || !u.ended || u.refused()) continue;
            seen = seen || (u.status() == s.status && (s.length < 0 || static_cast<int>(u.actual()) == s.length));
        }
        EXPECT_TRUE(seen) << "no completion on " << std::hex << int{s.ep} << std::dec << " with status " << s.status
                          << " (the device's fault did not reach the wire)";
    }
    if (s.body_from >= 0) {
        // The palm frame's file: its header, then its body from byte
        // `body_from`, zeros after what the body read took, at the file's
        // length. The console names it "saved" with the frame's cnt and
        // type all the same.
        const std::string frame = harness::frame_file(1);
        const auto from = static_cast<std::size_t>(s.body_from);
        const auto header = static_cast<std::size_t>(harness::known::header_len);
        const std::string want =
            frame.substr(0, header) + frame.substr(header + from) + std::string(from, '\0');
        EXPECT_TRUE(harness::same_file(harness::read_file(r.capture_dir + "/qx_hand.bin"), want))
            << "the palm frame's body from its byte " << from;
        const std::vector<std::string> out = harness::lines(t.out);
        EXPECT_NE(std::find(out.begin(), out.end(), harness::saved_palm), out.end()) << t.out;
    }
    if (std::string_view(s.name).rfind("happy_path", 0) == 0) {
#ifdef GADGET_TIER
        // One configuration: the host's usbcore refuses configuration 2
        // before the wire; configuration 1 reaches the gadget.
        std::vector<int> configurations;
        for (const usbmon::urb &u : v.session.urbs) {
            if (u.what == usbmon::request::set_configuration) configurations.push_back(u.setup.value);
        }
        EXPECT_EQ(configurations, std::vector<int>{1}) << "SET_CONFIGURATION on the wire during the run";
        EXPECT_EQ(harness::read_file(t.dir + "/../dmesg").find("can't set config"), std::string::npos);
#endif
        EXPECT_EQ(harness::lines(t.out), harness::typical_lines());
        EXPECT_TRUE(harness::same_file(harness::read_file(r.capture_dir + "/qx_hand.bin"), harness::frame_file(1)));
        EXPECT_TRUE(harness::same_file(harness::read_file(r.capture_dir + "/qx_bg.bin"), harness::frame_file(2)));
    }
}

// The device gone during a frame read: the URB under way ends with
// -ESHUTDOWN, and the kernel refuses every later submission before the wire
// (so the capture cannot show them, as the emulated log does). What the wire
// shows is on the console and in the files as for any run; each capture that
// never reached the wire is a file of zeros with its warning, and the closing
// command fails for want of the device. The run goes on to its end, says
// once that the device is gone, and ends with 3: a frame file holds no
// frame.
void judge_unplug(const kernel::tool_run &t, const harness::wire::view &log) {
    EXPECT_EQ(t.status, 3);
    ASSERT_TRUE(harness::wire::unplugged(log)) << "no URB ended with -ESHUTDOWN or -ENODEV";
    for (std::size_t i = log.session.gone; i < log.session.events.size(); ++i) {
        const usbmon::event &e = log.session.events[i];
        EXPECT_TRUE(e.end) << "on the wire after the unplug: " << log.session.urbs[e.urb].s.text();
    }
    EXPECT_EQ(harness::wire::transfers(log, 0x03).size(), 5U) << "start-up commands on the wire";

    const auto caps = harness::wire::captures(log);
    ASSERT_LE(caps.size(), 2U);
    const char *files[] = {"qx_hand.bin", "qx_bg.bin"};
    const std::string prompts[] = {harness::prompt_palm, harness::prompt_background};
    std::vector<std::string> want = harness::wire::exchange_lines(log);
    std::string want_err;
    for (std::size_t c = 0; c < 2; ++c) {
        const bool on_wire = c < caps.size();
        const std::string file = on_wire ? harness::text(caps[c].file) : std::string(harness::known::file_len, '\0');
        want.push_back(prompts[c]);
        want.push_back(std::string("saved qx/") + files[c] + " (cnt=" + std::to_string(on_wire ? caps[c].cnt : 0) +
                       " type=" + std::to_string(on_wire ? caps[c].type : 0) + ")");
        // A capture the unplug kept off the wire read nothing at all.
        const std::string w = harness::capture_warning(on_wire ? caps[c] : harness::wire::capture{},
                                                       std::string("qx/") + files[c]);
        if (!w.empty()) want_err += w + "\n";
        EXPECT_TRUE(harness::same_file(harness::read_file(t.dir + "/qx/" + files[c]), file)) << files[c];
    }
    want.emplace_back("WRITE 6bb6b674 failed: LIBUSB_ERROR_NO_DEVICE");
    EXPECT_EQ(harness::lines(t.out), want);
    // First, as the tool meets it, the word that the device is gone.
    const std::size_t first_end = t.err.find('\n');
    ASSERT_NE(first_end, std::string::npos) << t.err;
    EXPECT_EQ(t.err.rfind(harness::device_gone_warning_start, 0), 0U) << t.err;
    EXPECT_EQ(t.err.substr(first_end + 1), want_err);
    EXPECT_EQ(harness::folder_entries(t.dir + "/qx"), (std::vector<std::string>{"qx_bg.bin", "qx_hand.bin"}));
}

// The gadget gone from dummy_hcd's bus during the first body read: the
// controller ends the read under way with -EPROTO (no endpoint of the gadget
// answers) or, when the hub's handling of the disconnect comes first (seen
// on a loaded machine), usbcore with -ESHUTDOWN; the host's usbcore drops
// the device, and every later submission is refused before the wire. The
// tool meets the unplug at that read or its next: it says once that the
// device is gone, saves both files, the closing command fails for want of
// the device, and it ends with 3.
void judge_gadget_unplug(const kernel::tool_run &t, const harness::wire::view &log) {
    EXPECT_EQ(t.status, 3);
    std::size_t at = log.session.events.size();
    for (std::size_t i = 0; i < log.session.events.size(); ++i) {
        const usbmon::event &e = log.session.events[i];
        const usbmon::urb &u = log.session.urbs[e.urb];
        if (e.end && u.ep() == 0x81 && (u.status() == -EPROTO || u.status() == -ESHUTDOWN)) {
            at = i;
            break;
        }
    }
    ASSERT_LT(at, log.session.events.size()) << "no frame read ended with -EPROTO or -ESHUTDOWN";
    const usbmon::urb &gone = log.session.urbs[log.session.events[at].urb];
    EXPECT_EQ(gone.length(), 40000U) << "not the body read";
    EXPECT_EQ(gone.actual(), 0U);
    for (std::size_t i = at + 1; i < log.session.events.size(); ++i) {
        const usbmon::event &e = log.session.events[i];
        EXPECT_TRUE(e.end) << "on the wire after the unplug: " << log.session.urbs[e.urb].s.text();
    }
    EXPECT_EQ(harness::wire::transfers(log, 0x03).size(), 5U) << "start-up commands on the wire";
    const std::vector<std::string> out = harness::lines(t.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "WRITE 6bb6b674 failed: LIBUSB_ERROR_NO_DEVICE");
    EXPECT_NE(t.err.find(harness::device_gone_warning_start), std::string::npos) << t.err;
    EXPECT_EQ(t.err.find(harness::device_gone_warning_start), t.err.rfind(harness::device_gone_warning_start))
        << "said more than once: " << t.err;
    EXPECT_EQ(harness::folder_entries(t.dir + "/qx"), (std::vector<std::string>{"qx_bg.bin", "qx_hand.bin"}));
}

void judge_stop(const scenario &s, const kernel::tool_run &t, const harness::wire::view &log) {
    ASSERT_NE(t.signal_ns, 0) << "the signal was never sent (its moment never came)";
    EXPECT_EQ(t.status, 128 + s.sig);
    EXPECT_EQ(t.signal, s.sig) << "ended by an exit status, not by the signal";
    EXPECT_LT(static_cast<double>(t.end_ns - t.signal_ns) / 1e6, 3000.0) << "exit after the signal";
    harness::expect_device_stopped(log, t.signal_ns);

    // On the wire: the start-up frames sent before the stop, then the
    // closing one; on the console one line for each, in complete lines, the
    // closing exchange last.
    const std::vector<std::string> startup_frames = {"6bb6b66b", "6cb6b66b", "6fb6b66b", "72b6b66b00000000",
                                                     "73b6b66b"};
    std::vector<std::string> want_frames(startup_frames.begin(), startup_frames.begin() + s.commands);
    want_frames.emplace_back("74b6b66b");
    EXPECT_EQ(frames_hex(log), want_frames);
    std::vector<std::string> want_lines = harness::startup_lines();
    want_lines.resize(static_cast<std::size_t>(s.commands));
    want_lines.push_back(harness::closing_line);
    ASSERT_FALSE(t.out.empty());
    EXPECT_EQ(t.out.back(), '\n') << "unfinished last line";
    std::vector<std::string> exchanges;
    for (const std::string &l : harness::lines(t.out)) {
        if (is_exchange(l)) exchanges.push_back(l);
    }
    EXPECT_EQ(exchanges, want_lines);
    EXPECT_EQ(harness::lines(t.out).back(), harness::closing_line);

    // The frames saved before the stop, as the wire gave them; nothing else.
    const std::string qx = t.dir + "/qx";
    const auto caps = harness::wire::captures(log);
    ASSERT_EQ(caps.size(), static_cast<std::size_t>(s.saved)) << "captures on the wire";
    std::vector<std::string> want_files;
    if (s.saved >= 1) {
        want_files.emplace_back("qx_hand.bin");
        EXPECT_TRUE(harness::same_file(harness::read_file(qx + "/qx_hand.bin"), harness::text(caps[0].file)));
    }
    EXPECT_EQ(harness::folder_entries(qx), want_files);
}

// A folder made afresh, with the folders above it.
void fresh_folder(const std::string &path) {
    std::filesystem::remove_all(path);
    ASSERT_TRUE(std::filesystem::create_directories(path)) << path;
}

// scripts/record ran in the guest, on the real sysfs and usbmon, and made a
// recording folder of the tool's run there; replayed on the host by
// run_emulated --replay, it gives that run's console and frame files.
void judge_field_recording(const std::string &dir, const std::vector<usbmon::record> &records, int bus, int device) {
    const kernel::tool_run rec = kernel::read_run(dir + "/run");
    ASSERT_TRUE(rec.ok) << rec.why;
    EXPECT_EQ(rec.status, 0) << "scripts/record failed:\n" << rec.err;
    const std::string folder = dir + "/recording";
    for (const char *f : {"device.umockdev", "session.pcap", "stdout", "README"}) {
        EXPECT_TRUE(harness::read_file(folder + "/" + f).size() > 0) << "no " << f << " in " << folder;
    }
    // The recording's capture is the device's traffic while scripts/record
    // ran, as the scenario's own capture of the bus shows it: nothing of it
    // left out, nothing of another device kept.
    usbmon::capture session;
    std::string error;
    ASSERT_TRUE(usbmon::read(folder + "/session.pcap", session, error)) << error;
    model_check::selection during;
    during.bus = bus;
    during.device = device;
    during.from_ns = rec.start_ns;
    during.to_ns = rec.end_ns;
    EXPECT_EQ(model_check::compare(model_check::steps(records, during), model_check::steps(session.records, {})), "");
    const std::string recorded = harness::read_file(folder + "/stdout");
    EXPECT_EQ(harness::lines(recorded), harness::typical_lines()) << "the recorded run";
    EXPECT_NE(harness::read_file(folder + "/README").find("USB/IP Virtual Host Controller"), std::string::npos)
        << "the README does not name the guest's host controller";

    const std::string here = std::string(KERNEL_OUT) + "/field_replay";
    ASSERT_NO_FATAL_FAILURE(fresh_folder(here + "/qx"));
    harness::program_options o;
    o.working_dir = here;
    o.timeout_ms = 50000;
    const harness::program_result replayed =
        harness::run_program({RUN_EMULATED, "--replay", folder, "--", harness::tool}, o);
    EXPECT_EQ(replayed.status, 0) << replayed;
    EXPECT_EQ(replayed.out, recorded);
    for (const char *f : {"qx_hand.bin", "qx_bg.bin"}) {
        EXPECT_TRUE(harness::same_file(harness::read_file(here + "/qx/" + f),
                                       harness::read_file(dir + "/run/qx/" + f)))
            << f;
    }
}

// The SHA256 of one file of the package the guest installed, as a line
// of sha256sum ("SUM  PATH"); "" without the one package.
std::string packaged_sum(const std::string &path) {
#ifdef ARM64_BUILD
    std::vector<std::string> debs;
    std::error_code ec;
    for (const std::filesystem::directory_entry &e : std::filesystem::directory_iterator(ARM64_BUILD, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("usb-official_") && name.ends_with("_arm64.deb")) debs.push_back(e.path().string());
    }
    if (debs.size() != 1) return "";
    harness::program_options o;
    const harness::program_result tree = harness::run_program({"dpkg-deb", "--fsys-tarfile", debs[0]}, o);
    if (tree.status != 0) return "";
    o.input = tree.out;
    const harness::program_result file = harness::run_program({"tar", "-x", "-O", "-f", "-", "." + path}, o);
    if (file.status != 0) return "";
    o.input = file.out;
    const harness::program_result sum = harness::run_program({"sha256sum"}, o);
    const std::size_t blank = sum.out.find(' ');
    return sum.status != 0 || blank == std::string::npos ? "" : sum.out.substr(0, blank) + "  " + path;
#else
    (void)path;
    return "";
#endif
}

// The package's own programs, installed as dpkg would: with nothing
// attached the tool says "no device", ends with 1 and sends nothing; with
// the device served it runs the whole session, saving in its build's
// frame folder, as the test copy does in its own.
void judge_package(const std::string &dir, const std::vector<usbmon::record> &records) {
    EXPECT_EQ(harness::lines(harness::read_file(dir + "/installed")),
              (std::vector<std::string>{packaged_sum("/usr/bin/usb_official"), packaged_sum("/usr/bin/qx_view")}))
        << "the guest's programs are not the package's";
    const kernel::tool_run absent = kernel::read_run(dir + "/absent");
    ASSERT_TRUE(absent.ok) << absent.why;
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.out, "no device\n");
    EXPECT_TRUE(submits_between(usbmon::read_session(records), absent.start_ns, absent.end_ns).empty());

    const kernel::tool_run t = kernel::read_run(dir + "/run");
    ASSERT_TRUE(t.ok) << t.why;
    EXPECT_EQ(t.status, 0) << t.err;
    std::vector<std::string> want = harness::typical_lines();
    for (std::string &l : want) {
        // The package's tool names its files in its own folder.
        if (l.rfind("saved qx/", 0) == 0) l.replace(6, 3, CAPTURE_DIR "/");
    }
    EXPECT_EQ(harness::lines(t.out), want);
    // The checker reads the console as the test copy's, whose folder is qx.
    harness::run_result r = as_result(t, records);
    const std::string folder = std::string("saved ") + CAPTURE_DIR + "/";
    for (std::size_t at = r.out.find(folder); at != std::string::npos; at = r.out.find(folder, at)) {
        r.out.replace(at, folder.size(), std::string("saved ") + harness::capture_subdir + "/");
    }
    harness::expect_promise_kept(r, r.capture_dir, t.end_ns - t.start_ns, 8000);
    EXPECT_TRUE(harness::same_file(harness::read_file(r.capture_dir + "/qx_hand.bin"), harness::frame_file(1)));
    EXPECT_TRUE(harness::same_file(harness::read_file(r.capture_dir + "/qx_bg.bin"), harness::frame_file(2)));

#ifdef QX_VIEW
    // The package's viewer on those frames in the guest says and draws what
    // the host's viewer does on the same files, byte for byte.
    const std::string view = dir + "/view";
    EXPECT_EQ(harness::read_file(view + "/status"), "0\n") << harness::read_file(view + "/stderr");
    const std::string here = std::string(KERNEL_OUT) + "/package_view";
    const std::string frames = r.capture_dir;
    std::error_code ec;
    std::filesystem::remove_all(here, ec);
    std::filesystem::create_directories(here + "/view", ec);
    ASSERT_FALSE(ec) << here << ": " << ec.message();
    std::filesystem::copy(frames, here + "/qx", std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << frames << ": " << ec.message();
    std::filesystem::permissions(here + "/view", std::filesystem::perms::owner_all, ec);
    harness::program_options view_options;
    view_options.working_dir = here;
    const harness::program_result host_view = harness::run_program({QX_VIEW, "--pair", "qx", "-o", "view"}, view_options);
    ASSERT_EQ(host_view.status, 0) << host_view;
    harness::write_file(here + "/stdout", host_view.out);
    harness::write_file(here + "/stderr", host_view.err);
    EXPECT_EQ(harness::read_file(view + "/stdout"), harness::read_file(here + "/stdout"));
    EXPECT_EQ(harness::read_file(view + "/stderr"), harness::read_file(here + "/stderr"));
    const std::vector<std::string> pictures = harness::folder_entries(here + "/view");
    EXPECT_FALSE(pictures.empty()) << "the host's viewer drew nothing";
    EXPECT_EQ(harness::folder_entries(view),
              [&] {
                  std::vector<std::string> w = pictures;
                  for (const char *f : {"status", "stderr", "stdout"}) w.emplace_back(f);
                  std::sort(w.begin(), w.end());
                  return w;
              }());
    for (const std::string &f : pictures) {
        EXPECT_TRUE(harness::same_file(harness::read_file(view + "/" + f), harness::read_file(here + "/view/" + f)))
            << f;
    }
#endif
}

}  // namespace

TEST_P(kernel_scenario, judged_by_the_kernels_capture) {
    const scenario &s = GetParam();
    if (s.how == judge::promise || s.how == judge::stop || s.how == judge::unplug || s.how == judge::gadget_unplug) {
        const kernel::tool_run t = run("run");
        ASSERT_TRUE(t.ok);
        const harness::run_result r = result_of(t);
        const harness::wire::view log = harness::wire::of(r);
        if (s.how == judge::promise) judge_promise(s, r, t);
        if (s.how == judge::stop) judge_stop(s, t, log);
        if (s.how == judge::unplug) judge_unplug(t, log);
        if (s.how == judge::gadget_unplug) judge_gadget_unplug(t, log);
        return;
    }
    if (s.how == judge::field) {
        judge_field_recording(dir_, records_, bus_, device_number());
        return;
    }
    if (s.how == judge::package) {
        judge_package(dir_, records_);
        return;
    }
    char held[64];
    std::snprintf(held, sizeof held, "device 001/%03d (833c:%04x)", device_number(), emu::default_product);

    if (s.how == judge::access) {
        const kernel::tool_run t = run("run");
        ASSERT_TRUE(t.ok);
        EXPECT_EQ(harness::read_file(dir_ + "/node-mode"), "600 0\n") << "the node is not root's alone";
        EXPECT_EQ(t.status, 1);
        EXPECT_EQ(t.out, "no device\n");
        const auto err = harness::lines(t.err);
        ASSERT_EQ(err.size(), 2U) << t.err;
        EXPECT_EQ(err[0], std::string("usb_official: ") + held + " did not open: LIBUSB_ERROR_ACCESS");
        EXPECT_NE(err[1].find("70-usb-official.rules"), std::string::npos) << err[1];
        EXPECT_TRUE(submits_between(usbmon::read_session(records_), t.start_ns, t.end_ns).empty())
            << "traffic from a tool that could not open the device";
        EXPECT_TRUE(harness::folder_entries(t.dir + "/qx").empty());
        return;
    }

    // Two instances: the second, started in the first one's pause before
    // the background, finds interface 0 claimed on the real usbfs: it says
    // so and "no device", ends with 1, and nothing of it reaches the wire;
    // the first one's run is whole, judged as any run.
    const kernel::tool_run first = run("first");
    const kernel::tool_run second = run("second");
    ASSERT_TRUE(first.ok && second.ok);
    const harness::run_result r = result_of(first);
    const harness::wire::view log = harness::wire::of(r);
    judge_promise(s, r, first);
    const auto caps = harness::wire::captures(log);
    ASSERT_EQ(caps.size(), 2U);
    ASSERT_FALSE(caps[1].header_reads.empty());
    EXPECT_LT(second.end_ns, caps[1].header_reads.front().submit.t_ns)
        << "the second instance was not over within the first one's pause";
    EXPECT_GT(second.start_ns, caps[0].body_read.end_ns) << "the second instance started before the palm frame";
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "no device\n");
    EXPECT_EQ(harness::lines(second.err),
              std::vector<std::string>{std::string("usb_official: ") + held +
                                       " is in use by another program (claiming interface 0: LIBUSB_ERROR_BUSY)"});
    EXPECT_TRUE(submits_between(usbmon::read_session(records_), second.start_ns, second.end_ns).empty())
        << "the second instance reached the wire";
    // The kernel itself refused it: usbfs's word for a configuration asked
    // while another program holds interface 0.
    EXPECT_NE(harness::read_file(dir_ + "/dmesg").find("interface 0 claimed by usbfs while"), std::string::npos)
        << "the kernel did not see the second instance's configuration request";
    EXPECT_TRUE(harness::folder_entries(second.dir + "/qx").empty());
}

#ifndef GADGET_TIER
// The kernel's own view of the device it enumerated (tests/guest/lib.sh's
// device_facts, from sysfs, before the tool ran): the speed it was attached
// at, USB 2 or 3 by its bcdUSB, and the packet size of endpoint 0 and of
// each bulk endpoint as the kernel read them from the descriptors (which it
// mends, with a warning, where they do not fit the speed); none of those
// warnings, nor one of a missing BOS or SuperSpeed endpoint companion
// descriptor, among the kernel's messages; and the device detached from
// the port it was attached to.
TEST_P(kernel_scenario, the_kernel_sees_the_device_at_its_speed) {
    const speed &v = speed_of(GetParam());
    bool ok = false;
    const std::string facts = harness::read_file(dir_ + "/sysfs", &ok);
    ASSERT_TRUE(ok) << "no " << dir_ << "/sysfs: the device's sysfs was not read";
    char ep0[16];
    char bulk[16];
    std::snprintf(ep0, sizeof ep0, "%04x", v.ep0_packet);
    std::snprintf(bulk, sizeof bulk, "%04x", v.packet);
    const std::vector<std::string> want = {std::string("speed ") + v.sysfs_speed, std::string("version ") + v.version,
                                           std::string("ep_00 ") + ep0, std::string("ep_03 ") + bulk,
                                           std::string("ep_81 ") + bulk, std::string("ep_82 ") + bulk};
    EXPECT_EQ(harness::lines(facts), want) << "at " << v.name << " speed";
    EXPECT_EQ(bus_, v.packet == 1024 ? 2 : 1) << "not the bus of the vhci root hub of its speed";
    // The device server attached the device to a port of that hub and
    // detached it from there (the kernel detaches by the port's number,
    // from the hub the number names), ending cleanly with nothing to say.
    EXPECT_EQ(harness::read_file(dir_ + "/device.status"), "0\n");
    EXPECT_EQ(harness::read_file(dir_ + "/device.err"), "");
    const std::string dmesg = harness::read_file(dir_ + "/dmesg");
    for (const char *warning : {"invalid maxpacket", "invalid wMaxPacketSize", "Invalid ep0 maxpacket",
                                "No SuperSpeed endpoint companion", "BOS descriptor"}) {
        EXPECT_EQ(dmesg.find(warning), std::string::npos) << "the kernel says \"" << warning << "\":\n" << dmesg;
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(on_the_kernel, kernel_scenario, ::testing::ValuesIn(scenarios()), harness::by_name{});

// ------------------------------------------------------------ the model beside the kernel

namespace {

// The same device model, fault and run of the tool as in the guest, on the
// host under the emulator: run_emulated --record, the tool started (and
// signalled) by the same guest_launch. The run that the kernel's capture is
// compared with: "run", or the first of two instances (the second one
// never reaches the wire on either side: usbfs refuses its configuration
// while the first one holds interface 0).
struct model_plan {
    std::string kernel_run = "run";
    std::vector<std::string> device, launch;
};

model_plan plan_of(const scenario &s) {
    model_plan p;
    const std::vector<std::string> w = words(s.plan);
    std::size_t i = 1;
    if (w[0] == "gadget-run") {
        // A gadget has one configuration (gadgetfs describes one), and the
        // packets of the speed it runs at.
        p.device.emplace_back("--only-config-1");
        if (w[i++] == "full") p.device.insert(p.device.end(), {"--speed", "full"});
    }
    for (; i < w.size() && w[i] != "--"; ++i) p.device.push_back(w[i]);
    for (++i; i < w.size(); ++i) p.launch.push_back(w[i]);
    if (w[0] == "two-instances") p.kernel_run = "first";
    return p;
}

class model_beside_kernel : public kernel_scenario {};

std::vector<scenario> beside_model() {
    std::vector<scenario> r;
    for (const scenario &s : scenarios()) {
        if (s.not_beside_model == nullptr) r.push_back(s);
    }
    return r;
}

}  // namespace

TEST_P(model_beside_kernel, agrees_urb_by_urb) {
    const scenario &s = GetParam();
    const model_plan p = plan_of(s);
    const kernel::tool_run k = run(p.kernel_run);
    ASSERT_TRUE(k.ok);

    const std::string here = std::string(KERNEL_OUT) + "/model/" + s.name;
    ASSERT_NO_FATAL_FAILURE(fresh_folder(here + "/run/qx"));
    std::vector<std::string> argv = {GUEST_LAUNCH, "--out", "."};
    argv.insert(argv.end(), p.launch.begin(), p.launch.end());
    argv.insert(argv.end(), {"--", RUN_EMULATED, "--record", here + "/rec"});
    argv.insert(argv.end(), p.device.begin(), p.device.end());
    argv.insert(argv.end(), {"--", harness::tool});
    harness::program_options o;
    o.working_dir = here + "/run";
    o.timeout_ms = 57000;   // within the test's own 60 s
    const harness::program_result launched = harness::run_program(argv, o);
    ASSERT_EQ(launched.status, 0) << launched;
    const kernel::tool_run m = kernel::read_run(here + "/run");
    ASSERT_TRUE(m.ok) << m.why;

    usbmon::capture rec;
    std::string error;
    ASSERT_TRUE(usbmon::read(here + "/rec/session.pcap", rec, error)) << error;
    model_check::selection in_run;
    in_run.bus = bus_;
    in_run.device = device_number();
    in_run.from_ns = k.start_ns;
    in_run.to_ns = k.end_ns;
    EXPECT_EQ(model_check::compare(model_check::steps(records_, in_run), model_check::steps(rec.records, {})), "")
        << "kernel: " << dir_ << "/capture.pcap, model: " << here << "/rec/session.pcap";
    // The same wire, so the same console and files.
    EXPECT_EQ(m.status, k.status);
    EXPECT_EQ(m.out, k.out);
    EXPECT_EQ(m.err, k.err);
    EXPECT_EQ(harness::folder_entries(here + "/run/qx"), harness::folder_entries(k.dir + "/qx"));
    for (const std::string &f : harness::folder_entries(k.dir + "/qx")) {
        EXPECT_TRUE(harness::same_file(harness::read_file(here + "/run/qx/" + f), harness::read_file(k.dir + "/qx/" + f)))
            << f;
    }
}

INSTANTIATE_TEST_SUITE_P(on_the_kernel, model_beside_kernel, ::testing::ValuesIn(beside_model()), harness::by_name{});

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--boot") == 0) return boot();
    if (argc == 2 && std::strcmp(argv[1], "--image") == 0) return prepare();
    if (argc == 4 && std::strcmp(argv[1], "--vm") == 0) {
        char *end_v = nullptr;
        char *end_n = nullptr;
        const long v = std::strtol(argv[2], &end_v, 10);
        const long n = std::strtol(argv[3], &end_n, 10);
        if (*end_v != '\0' || *end_n != '\0' || n < 1 || n > 64 || v < 0 || v >= n) {
            std::fprintf(stderr, "usage: %s --vm V N (VM V of N, 0 <= V < N <= 64)\n", argv[0]);
            return 2;
        }
        return boot_vm(static_cast<int>(v), static_cast<int>(n));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
