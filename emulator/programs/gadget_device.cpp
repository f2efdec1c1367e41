// The emulated imaging device as a USB gadget of this kernel: a user-space
// driver on gadgetfs, run as root where a device controller (dummy_hcd's
// dummy_udc) is loaded and gadgetfs is mounted. The kernel's host side of
// that controller then meets the device as any USB device, packet by
// packet at the controller's speed, through its own usbcore, usbfs and
// usbmon.
//
//   gadget_device [--product HEX] [--stream frames|junk|silent] [--body-len N]
//                 [--header-len N] [--header-with-body] [--speed full|high] [--fault EP:N:KIND]...
//                 [--gadgetfs DIR] [--log FILE]
//
// The device options mean what they mean to run_emulated, but that the
// gadget has one configuration (gadgetfs describes one: a request for
// configuration 2 is refused by the host's usbcore before the wire) and
// --speed must be the controller's speed (dummy_hcd is_high_speed): full or
// high; gadgetfs has no SuperSpeed, so super is refused.
// The endpoints are gadgetfs's files of dummy_udc named for them: 0x03 on
// ep-aout, 0x82 on ep2in-bulk, 0x81 on ep1in-bulk.
//
// A transfer here is the gadget's own: what it sends on an IN endpoint up
// to and with its first short packet (or zero-length one), or one command
// it takes on 0x03; the N of a fault counts them per endpoint from 0. A
// gadget sees none of the host's URBs: what it must know of them it reads
// from usbmon's text (/sys/kernel/debug/usb/usbmon/0u). The faults as a
// gadget does them: a stall halts the endpoint once the host's transfer
// waits on it (the host's clearing reaches the controller, which clears it)
// and the data waits; a hang never queues the transfer, until the host
// gives up the transfer it was waiting in (then the next goes on); an
// unplug disconnects the gadget from the bus once the host's transfer
// waits; babble (overflow) sends the transfer's data and goes on past the
// host's read; zero-length sends a zero-length packet and keeps the data.
// Short data is not a gadget's.
//
// Once the host has configured the device and made its node,
// "gadget_device: attached NODE high|full" goes to standard output. SIGINT
// or SIGTERM end it with 0 (closing the controller's file unbinds the
// gadget). Exit status: 64 for a bad command line, 1 when the gadget cannot
// be set up (the reason on standard error).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_line.h"
#include "device_options.h"
#include "served_device.h"
#include "firmware.h"
#include "private_files.h"

namespace {

const common::command_form form{"gadget_device"};

const char usage_lines[] =
    "usage: gadget_device [--help] [--product HEX] [--stream frames|junk|silent] [--body-len N]\n"
    "                     [--header-len N] [--header-with-body] [--speed full|high] [--fault EP:N:KIND]...\n"
    "                     [--gadgetfs DIR] [--log FILE]\n"
    "Serves the emulated device as a gadget of this kernel's dummy_udc through gadgetfs\n"
    "mounted at DIR (default /dev/gadget); run as root. One configuration; --speed is\n"
    "dummy_hcd's (full or high: gadgetfs has no SuperSpeed).\n"
    "Ends with 0 (after SIGINT or SIGTERM), 1 (cannot set the gadget up), 64 (usage).\n"
    "--help: this text, status 0.\n";

// The usage: its lines, then the faults a gadget does.
const std::string usage_text = usage_lines + emu::fault_usage(true);

struct settings {
    emu::device_spec spec;
    std::string dir = "/dev/gadget";
    std::string log_path;
    std::string device_option;
};

// The controller's endpoint that carries each of the device's.
struct endpoint {
    std::uint8_t address;
    const char *file;
};
constexpr endpoint endpoints[] = {
    {emu::ep_cmd_out, "ep-aout"},
    {emu::ep_reply_in, "ep2in-bulk"},
    {emu::ep_frame_in, "ep1in-bulk"},
};

// Bytes a babbling transfer sends past its data: more than any read of
// the device's programs.
constexpr int babble_len = 65536;
// The longest request queued at once.
constexpr int request_len = 65536;

std::atomic<bool> stopping{false};
std::mutex log_lock;
FILE *log_file = nullptr;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    if (log_file == nullptr) return;
    const std::lock_guard<std::mutex> g(log_lock);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(log_file, fmt, ap);
    va_end(ap);
    std::fputc('\n', log_file);
    std::fflush(log_file);
}

bool write_text(const std::string &path, const std::string &text) {
    const int f = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (f < 0) return false;
    const bool ok = write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(f);
    return ok;
}

// The one entry of `dir` that is not an endpoint's file: the controller's.
std::string controller_file(const std::string &dir) {
    std::string found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return "";
    while (const dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || n.rfind("ep", 0) == 0) continue;
        found = n;
    }
    closedir(d);
    return found;
}

// The node of the device once the host has configured it; "" until then.
std::string find_node(std::uint16_t vendor) {
    char want[8];
    std::snprintf(want, sizeof want, "%04x", vendor);
    std::string found;
    DIR *d = opendir("/sys/bus/usb/devices");
    if (d == nullptr) return "";
    while (const dirent *e = readdir(d)) {
        const std::string dev = std::string("/sys/bus/usb/devices/") + e->d_name;
        if (std::strchr(e->d_name, ':') != nullptr || emu::read_sysfs_line(dev + "/idVendor") != want) continue;
        if (const std::string node = emu::configured_node(dev); !node.empty()) found = node;
    }
    closedir(d);
    return found;
}

// ------------------------------------------------------------ the device

// What the endpoints' threads share: the firmware, behind one lock, and a
// wake-up when it may have something new to send.
struct device {
    std::mutex lock;
    std::condition_variable more;
    std::unique_ptr<emu::device_model> model;
    int nth_all = 0;
    std::string udc;   // the controller's name in /sys/class/udc
    bool unplugged = false;

    // The plan of the gadget's transfer `n` on `ep`.
    emu::urb_plan plan(std::uint8_t ep, int n, int length) {
        const std::lock_guard<std::mutex> g(lock);
        emu::urb_info u;
        u.ep = ep;
        u.length = length;
        u.transfer = n;
        u.nth_all = nth_all++;
        return model->submitted(u);
    }

    bool gone() {
        const std::lock_guard<std::mutex> g(lock);
        return unplugged;
    }

    void unplug() {
        const std::lock_guard<std::mutex> g(lock);
        if (unplugged) return;
        unplugged = true;
        say("unplug: %s/soft_connect", udc.c_str());
        if (!write_text("/sys/class/udc/" + udc + "/soft_connect", "disconnect")) {
            std::fprintf(stderr, "gadget_device: cannot disconnect %s: %s\n", udc.c_str(), std::strerror(errno));
        }
    }
};

// The host's side of the bus, as usbmon's text shows it: per endpoint, how
// many of the host's bulk URBs were submitted, how many ended, and how many
// of those ended cancelled (-ENOENT, -ECONNRESET). A gadget sees no URB of
// the host's; this lets a fault wait for the host's transfer it stands for.
struct host_watch {
    std::mutex lock;
    std::condition_variable changed;
    int submitted[256] = {};
    int ended[256] = {};
    int cancelled[256] = {};

    void run() {
        FILE *f = std::fopen("/sys/kernel/debug/usb/usbmon/0u", "r");
        if (f == nullptr) {
            std::fprintf(stderr, "gadget_device: no usbmon text (/sys/kernel/debug/usb/usbmon/0u): %s; a fault "
                                 "waiting for the host's transfer never comes\n", std::strerror(errno));
            return;
        }
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            // TAG TIME S|C|E Bi:BUS:DEV:EP STATUS ...
            char tag[32], kind[4], addr[32], status_text[16];
            long long t = 0;
            if (std::sscanf(line, "%31s %lld %3s %31s %15s", tag, &t, kind, addr, status_text) != 5) continue;
            if (addr[0] != 'B') continue;
            const char *last = std::strrchr(addr, ':');
            if (last == nullptr) continue;
            const int ep = (std::atoi(last + 1) & 0x0F) | (addr[1] == 'i' ? 0x80 : 0);
            const int status = std::atoi(status_text);
            {
                const std::lock_guard<std::mutex> g(lock);
                if (kind[0] == 'S') {
                    ++submitted[ep];
                } else {
                    ++ended[ep];
                    if (status == -ENOENT || status == -ECONNRESET) ++cancelled[ep];
                }
            }
            changed.notify_all();
        }
        std::fclose(f);
    }

    int cancels(std::uint8_t ep) {
        const std::lock_guard<std::mutex> g(lock);
        return cancelled[ep];
    }

    // Waits until the host has given up one more transfer on `ep` than `seen`.
    void wait_cancel_beyond(std::uint8_t ep, int seen) {
        std::unique_lock<std::mutex> g(lock);
        while (!stopping && cancelled[ep] <= seen) changed.wait_for(g, std::chrono::milliseconds(200));
    }

    // Waits until the host's transfer `n` on `ep` (from 0) waits for the
    // device: the `n` before it have ended and one more is submitted.
    void wait_transfer(std::uint8_t ep, int n) {
        std::unique_lock<std::mutex> g(lock);
        while (!stopping && !(ended[ep] >= n && submitted[ep] > ended[ep])) {
            changed.wait_for(g, std::chrono::milliseconds(200));
        }
    }
};

device the_device;
host_watch the_host;

// Halts an endpoint: gadgetfs's "wrong direction" call.
void halt(int fd, bool in) {
    char b = 0;
    const ssize_t r = in ? read(fd, &b, 1) : write(fd, &b, 1);
    say("halt: %zd (%s)", r, r < 0 ? std::strerror(errno) : "?");
}

// Writes `data` on the endpoint as one transfer, in requests of whole
// packets (the last one may be short): the controller cuts each request
// into packets of the endpoint's size, and a request ends once the host has
// taken it. Returns the bytes the host took: fewer than `data` holds when
// a packet did not fit in the room left in the host's read (babble), which
// ends the request there.
long long send(int fd, const emu::bytes &data, int packet) {
    const std::size_t chunk = static_cast<std::size_t>(request_len / packet * packet);
    long long taken = 0;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(chunk, data.size() - at);
        const ssize_t w = write(fd, data.data() + at, n);
        if (w < 0) {
            say("  write: %s", std::strerror(errno));
            return w;
        }
        taken += w;
        if (static_cast<std::size_t>(w) < n) return taken;
        at += n;
    } while (at < data.size());
    return taken;
}

// The next transfer on `ep`: its packets up to and with the first short
// one, joined (`zlp`: that one has no bytes); waits until the device has one.
emu::bytes next_transfer(std::uint8_t ep, bool &zlp) {
    emu::bytes data;
    zlp = false;
    std::unique_lock<std::mutex> g(the_device.lock);
    const int size = the_device.model->packet_size();
    emu::bytes p;
    while (!stopping) {
        if (the_device.model->in_packet(ep, p)) {
            data.insert(data.end(), p.begin(), p.end());
            zlp = p.empty();
            if (static_cast<int>(p.size()) < size) break;
            continue;
        }
        the_device.more.wait_for(g, std::chrono::milliseconds(200));
    }
    if (stopping) data.clear();
    return data;
}

void serve_in(std::uint8_t ep, int fd) {
    const int size = the_device.model->packet_size();
    emu::bytes rest;   // what the device still has of a transfer a read babbled in
    bool rest_zlp = false;
    for (int n = 0; !stopping; ++n) {
        const emu::urb_plan plan = the_device.plan(ep, n, 0);
        if (plan.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delay_ms));
        switch (plan.what) {
        case emu::fault::stall:
            // When the host's transfer is there: a halt while an earlier
            // packet is still in the controller's queue would not take, and
            // one set before the host's transfer its clearing would undo.
            the_host.wait_transfer(ep, n);
            say("0x%02x #%d stall", ep, n);
            halt(fd, true);
            continue;
        case emu::fault::hang: {
            const int seen = the_host.cancels(ep);
            say("0x%02x #%d hang", ep, n);
            the_host.wait_cancel_beyond(ep, seen);
            say("0x%02x #%d the host gave up", ep, n);
            continue;
        }
        case emu::fault::unplug:
            the_host.wait_transfer(ep, n);
            say("0x%02x #%d unplug", ep, n);
            the_device.unplug();
            return;
        case emu::fault::zero_length:
            say("0x%02x #%d zero-length: %lld", ep, n, send(fd, {}, size));
            continue;
        default:
            break;
        }
        bool zlp = rest_zlp;
        emu::bytes data = rest.empty() ? next_transfer(ep, zlp) : std::move(rest);
        rest.clear();
        rest_zlp = false;
        if (stopping || the_device.gone()) break;
        const bool babble = plan.what == emu::fault::overflow;
        if (babble) data.insert(data.end(), babble_len, emu::babble_fill);   // on past the read
        const long long taken = send(fd, data, size);
        // Whole packets: the transfer ends with a zero-length one, its own request.
        const bool whole = taken >= 0 && static_cast<std::size_t>(taken) == data.size();
        if (zlp && whole && !babble) send(fd, {}, size);
        say("0x%02x #%d %zu bytes%s%s: %lld taken", ep, n, data.size(), babble ? " (babble)" : "",
            zlp ? " and a zero-length packet" : "", taken);
        if (taken >= 0 && static_cast<std::size_t>(taken) < data.size() && !babble) {
            // The packet that did not fit is lost; the device's next packet
            // comes with the host's next read.
            const auto packet = static_cast<std::size_t>(size);
            const std::size_t next = (static_cast<std::size_t>(taken) / packet + 1) * packet;
            if (next < data.size()) {
                rest.assign(data.begin() + static_cast<long>(next), data.end());
                rest_zlp = zlp;
            }
        }
    }
}

void serve_out(std::uint8_t ep, int fd) {
    std::vector<std::uint8_t> buf(4096);
    for (int n = 0; !stopping; ++n) {
        const emu::urb_plan plan = the_device.plan(ep, n, static_cast<int>(buf.size()));
        if (plan.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delay_ms));
        if (plan.what == emu::fault::stall) {
            the_host.wait_transfer(ep, n);
            say("0x%02x #%d stall", ep, n);
            halt(fd, false);
            continue;
        }
        if (plan.what == emu::fault::hang) {
            const int seen = the_host.cancels(ep);
            say("0x%02x #%d hang", ep, n);
            the_host.wait_cancel_beyond(ep, seen);
            continue;
        }
        if (plan.what == emu::fault::unplug) {
            the_host.wait_transfer(ep, n);
            say("0x%02x #%d unplug", ep, n);
            the_device.unplug();
            return;
        }
        const ssize_t got = read(fd, buf.data(), buf.size());
        if (got < 0) {
            say("0x%02x #%d read: %s", ep, n, std::strerror(errno));
            if (the_device.gone()) return;
            if (errno == ESHUTDOWN || errno == ECONNRESET || errno == EINTR) {
                --n;   // the bus was reset under the request; the host's transfer comes again
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            return;
        }
        say("0x%02x #%d took %zd bytes", ep, n, got);
        {
            const std::lock_guard<std::mutex> g(the_device.lock);
            the_device.model->out_taken(ep, buf.data(), static_cast<int>(got));
        }
        the_device.more.notify_all();
    }
}

// The descriptors gadgetfs takes: tag 0, the full-speed configuration, the
// high-speed one, the device descriptor (one configuration).
emu::bytes gadget_descriptors(const emu::bytes &firmware) {
    emu::bytes dev(firmware.begin(), firmware.begin() + 18);
    dev[17] = 1;
    const std::size_t total = static_cast<std::size_t>(firmware[18 + 2] | firmware[18 + 3] << 8);
    emu::bytes config(firmware.begin() + 18, firmware.begin() + 18 + static_cast<long>(total));
    emu::bytes out = {0, 0, 0, 0};
    for (emu::bus_speed speed : {emu::bus_speed::full, emu::bus_speed::high}) {
        const int packet = emu::facts_of(speed).packet_size;
        emu::bytes c = config;
        for (std::size_t at = 0; at + 1 < c.size(); at += c[at]) {
            if (c[at] == 0) break;
            if (c[at + 1] == USB_DT_ENDPOINT) {
                c[at + 4] = static_cast<std::uint8_t>(packet);
                c[at + 5] = static_cast<std::uint8_t>(packet >> 8);
            }
        }
        out.insert(out.end(), c.begin(), c.end());
    }
    out.insert(out.end(), dev.begin(), dev.end());
    return out;
}

// Enables each endpoint file with its descriptors (tag 1, full speed, high
// speed); its fd, or -1.
int enable_endpoint(const std::string &dir, const endpoint &e) {
    const std::string path = dir + "/" + e.file;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "gadget_device: %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    emu::bytes d = {1, 0, 0, 0};
    for (emu::bus_speed speed : {emu::bus_speed::full, emu::bus_speed::high}) {
        const int packet = emu::facts_of(speed).packet_size;
        const emu::bytes ed = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, e.address, USB_ENDPOINT_XFER_BULK,
                               static_cast<std::uint8_t>(packet), static_cast<std::uint8_t>(packet >> 8), 0};
        d.insert(d.end(), ed.begin(), ed.end());
    }
    if (write(fd, d.data(), d.size()) != static_cast<ssize_t>(d.size())) {
        std::fprintf(stderr, "gadget_device: %s would not take the endpoint 0x%02x: %s\n", path.c_str(), e.address,
                     std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int parse(int argc, char **argv, settings &s, bool *help) {
    const std::vector<common::option> own = {
        {"--gadgetfs", 0, "DIR", common::text_into(&s.dir)},
        {"--log", 0, "FILE", common::text_into(&s.log_path)},
    };
    const common::command_line line =
        common::read_command_line(argc, argv, emu::with_device_options(own, &s.spec, &s.device_option), form);
    *help = line.help;
    if (const int status = common::settle(line, form, usage_text, 64); status >= 0) return status;
    if (emu::facts_of(s.spec.speed).usb3) {
        return common::refuse(form, "--speed super: gadgetfs has no SuperSpeed (full or high)", usage_text, 64);
    }
    for (const emu::rule &r : s.spec.rules) {
        const emu::fault_kind *k = emu::fault_kind_of(r.what);
        if (k != nullptr && k->not_a_gadgets != nullptr) {
            return common::refuse(form, std::string("--fault: ") + k->not_a_gadgets, usage_text, 64);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    settings s;
    bool help = false;
    if (const int status = parse(argc, argv, s, &help); status != 0 || help) return status;
    s.spec.has_config_2 = false;
    the_device.model = emu::make_firmware(s.spec);

    if (!s.log_path.empty() && (log_file = emu::open_served_log("gadget_device", s.log_path)) == nullptr) return 1;
    const int stop_fd = emu::stop_signals_fd("gadget_device");
    if (stop_fd < 0) return 1;

    const std::string chip = controller_file(s.dir);
    if (chip.empty()) {
        std::fprintf(stderr, "gadget_device: no controller's file in %s (is gadgetfs mounted there, "
                             "and a device controller loaded?)\n", s.dir.c_str());
        return 1;
    }
    {
        DIR *d = opendir("/sys/class/udc");
        while (d != nullptr) {
            const dirent *e = readdir(d);
            if (e == nullptr) break;
            if (e->d_name[0] != '.') the_device.udc = e->d_name;
        }
        if (d != nullptr) closedir(d);
    }
    const int ep0 = open((s.dir + "/" + chip).c_str(), O_RDWR | O_CLOEXEC);
    if (ep0 < 0) {
        std::fprintf(stderr, "gadget_device: %s/%s: %s\n", s.dir.c_str(), chip.c_str(), std::strerror(errno));
        return 1;
    }
    const emu::bytes desc = gadget_descriptors(the_device.model->descriptors());
    if (write(ep0, desc.data(), desc.size()) != static_cast<ssize_t>(desc.size())) {
        std::fprintf(stderr, "gadget_device: %s/%s would not take the descriptors: %s\n", s.dir.c_str(),
                     chip.c_str(), std::strerror(errno));
        return 1;
    }
    say("bound to %s (%s)", chip.c_str(), the_device.udc.c_str());
    std::thread(&host_watch::run, &the_host).detach();

    const std::uint16_t vendor = s.spec.vendor;
    std::vector<std::thread> threads;
    bool configured = false;
    int status = 0;
    while (status == 0) {
        pollfd p[2] = {{ep0, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents != 0) break;
        usb_gadgetfs_event ev[5];
        const ssize_t got = read(ep0, ev, sizeof ev);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EIDRM) continue;
            std::fprintf(stderr, "gadget_device: reading the controller's events: %s\n", std::strerror(errno));
            status = 1;
            break;
        }
        for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof ev[0]); ++i) {
            switch (ev[i].type) {
            case GADGETFS_CONNECT: {
                const bool high = ev[i].u.speed == USB_SPEED_HIGH;
                say("connect: %s speed", high ? "high" : ev[i].u.speed == USB_SPEED_FULL ? "full" : "other");
                if (high != (s.spec.speed == emu::bus_speed::high)) {
                    std::fprintf(stderr, "gadget_device: the controller connected at %s speed, the device is set "
                                         "for %s speed (--speed)\n",
                                 high ? "high" : "full", emu::facts_of(s.spec.speed).name);
                    status = 1;
                }
                break;
            }
            case GADGETFS_DISCONNECT:
                say("disconnect");
                break;
            case GADGETFS_SUSPEND:
                say("suspend");
                break;
            case GADGETFS_SETUP: {
                const usb_ctrlrequest &c = ev[i].u.setup;
                say("setup %02x %02x value %04x index %04x length %d", c.bRequestType, c.bRequest, c.wValue,
                    c.wIndex, c.wLength);
                if (c.bRequestType == 0 && c.bRequest == USB_REQ_SET_CONFIGURATION) {
                    if (!configured && c.wValue != 0) {
                        std::vector<int> fds;
                        for (const endpoint &e : endpoints) fds.push_back(enable_endpoint(s.dir, e));
                        for (std::size_t k = 0; k < fds.size(); ++k) {
                            if (fds[k] < 0) {
                                status = 1;
                                continue;
                            }
                            const std::uint8_t a = endpoints[k].address;
                            if ((a & 0x80) != 0) {
                                threads.emplace_back(serve_in, a, fds[k]);
                            } else {
                                threads.emplace_back(serve_out, a, fds[k]);
                            }
                        }
                        configured = true;
                        std::thread([vendor, high = s.spec.speed == emu::bus_speed::high] {
                            for (int k = 0; k < 2000 && !stopping; ++k) {
                                const std::string node = find_node(vendor);
                                if (!node.empty()) {
                                    std::printf("gadget_device: attached %s %s\n", node.c_str(), high ? "high" : "full");
                                    std::fflush(stdout);
                                    return;
                                }
                                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            }
                        }).detach();
                    }
                    // The status stage: gadgetfs acknowledges on a read of nothing.
                    if (read(ep0, nullptr, 0) < 0) say("acknowledging: %s", std::strerror(errno));
                } else if ((c.bRequestType & USB_DIR_IN) != 0) {
                    char b = 0;
                    (void)!read(ep0, &b, 1);   // stalls an IN request
                } else if (c.wLength == 0) {
                    if (read(ep0, nullptr, 0) < 0) say("acknowledging: %s", std::strerror(errno));
                } else {
                    char b = 0;
                    (void)!write(ep0, &b, 1);   // stalls an OUT request
                }
                break;
            }
            default:
                break;
            }
        }
    }
    // Off the bus first: the controller then ends the requests under way,
    // and every endpoint's thread sees the stop; then the controller's file
    // is closed, which unbinds the gadget.
    stopping = true;
    the_device.more.notify_all();
    the_device.unplug();
    for (std::thread &t : threads) t.join();
    close(ep0);
    say("end: %d", status);
    if (log_file != nullptr) std::fclose(log_file);
    return status;
}
