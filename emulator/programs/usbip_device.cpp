// The emulated imaging device, plugged into the running Linux kernel
// through USB/IP: run as root where vhci-hcd is loaded, it attaches one end
// of a socket pair to a port of the virtual host controller and serves the
// device on the other end (usbip.h), until the kernel closes the connection
// (after a detach of the port) or SIGINT or SIGTERM come (then it detaches
// the port itself). The device appears to the kernel as any USB device of
// its speed would (--speed, or a recording's): usbfs, libusb and usbmon see
// it as real.
//
//   usbip_device [--product HEX] [--only-config-1] [--stream frames|junk|silent]
//                [--body-len N] [--header-len N] [--header-with-body] [--speed full|high|super]
//                [--fault EP:N:KIND]...
//                [--replay DIR]
//                [--log FILE] [--port N] [--fd N]
//
// The device options mean what they mean to run_emulated; --replay DIR
// plays the recording in DIR instead (not with the device options). --log
// FILE writes one line for each USB/IP message (mode 0600: it shows frame
// bytes), as a new file that replaces whatever stands at FILE (a link is
// never followed). --port N is the virtual
// controller's port as its status numbers them (default: the first port of
// the root hub of the device's speed: 0 on the USB 2 hub, the first after
// the USB 2 hub's ports on the USB 3 hub, where a SuperSpeed device must
// go). --fd N serves
// the already connected stream socket N instead of attaching (for tests);
// an unplug then shuts the socket down, a stop shuts it for writing (the
// kernel's side reads its end) and waits for the other side to close.
//
// Once the device's node has appeared, "usbip_device: attached" goes to
// standard output. Exit status: 0 after a clean end, 64 for a bad command
// line (an --fd that is not a connected stream socket included), 1 when the
// device cannot be attached or the socket fails (the reason on standard
// error), 65 when the recording cannot be read, 76 when the kernel's side
// sends what is not USB/IP or a command no host sends (a bulk buffer over
// 16 MiB, a control URB that disagrees with its setup packet), 74 when the
// connection ends in the middle of a message; after a replay, 80 when the
// kernel's requests were not the recorded ones and 81 when recorded
// transfers were left unused. After a stop signal or a failure the port is
// detached and the kernel given 3 s to let go (another stop signal: at once).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_line.h"
#include "device_options.h"
#include "served_device.h"
#include "firmware.h"
#include "private_files.h"
#include "replay.h"
#include "usbip.h"

namespace {

const char *const vhci = "/sys/devices/platform/vhci_hcd.0";
// The bus and device number the kernel is told the device has on its side;
// vhci only echoes it in the headers it sends.
constexpr unsigned devid = 1u << 16 | 2u;

struct settings {
    emu::device_spec spec;
    std::string replay_dir;
    std::string log_path;
    long port = -1;
    long fd = -1;
    std::string device_option;   // the last option given that sets the device
};

const common::command_form form{"usbip_device"};

const char usage_lines[] =
    "usage: usbip_device [--help] [--product HEX] [--only-config-1] [--stream frames|junk|silent]\n"
    "                    [--body-len N] [--header-len N] [--header-with-body] [--speed full|high|super]\n"
    "                    [--fault EP:N:KIND[:LEN]]...\n"
    "                    [--replay DIR] [--log FILE] [--port N] [--fd N]\n"
    "Serves the emulated device to this kernel through vhci-hcd (run as root);\n"
    "--fd N serves an already connected socket instead of attaching a port.\n"
    "--no-scatter-gather does not apply: vhci always takes scatter-gather lists.\n"
    "Ends with 0 (clean end, also after SIGINT or SIGTERM), 1 (cannot attach, or the\n"
    "socket failed), 64 (usage; --fd not a connected stream socket), 65 (recording\n"
    "unreadable), 74 (the connection ended inside a message), 76 (not USB/IP, or a\n"
    "malformed command: a bulk buffer over 16 MiB, a control URB against its setup\n"
    "packet), 80 (replay mismatch), 81 (recorded transfers left unused).\n"
    "--help: this text, status 0.\n";

// The usage: its lines, then the faults.
const std::string usage_text = usage_lines + emu::fault_usage(false);

// Why `fd` is not a connected stream socket to serve ("" if it is one).
std::string not_a_connection(int fd) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return std::string("not open (") + std::strerror(errno) + ")";
    if (!S_ISSOCK(st.st_mode)) return "not a socket";
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return "not a stream socket";
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0) {
        return std::string("not connected (") + std::strerror(errno) + ")";
    }
    return "";
}

// Fills `s` from the command line; 0, or the status to end with (with
// `help`, 0 and nothing more to do).
int parse(int argc, char **argv, settings &s, bool *help) {
    const std::vector<common::option> own = {
        {"--replay", 0, "DIR", common::text_into(&s.replay_dir)},
        {"--log", 0, "FILE", common::text_into(&s.log_path)},
        {"--port", 0, "N", common::decimal_into(&s.port, 0, 255)},
        {"--fd", 0, "N", common::decimal_into(&s.fd, 0, 1 << 20)},
    };
    const common::command_line line =
        common::read_command_line(argc, argv, emu::with_device_options(own, &s.spec, &s.device_option), form);
    *help = line.help;
    if (const int status = common::settle(line, form, usage_text, 64); status >= 0) return status;
    if (!s.replay_dir.empty() && !s.device_option.empty()) {
        return common::refuse(form, "not with --replay: " + s.device_option, usage_text, 64);
    }
    if (s.fd >= 0) {
        const std::string why = not_a_connection(static_cast<int>(s.fd));
        if (!why.empty()) return common::refuse(form, "--fd " + std::to_string(s.fd) + ": " + why, usage_text, 64);
    }
    return 0;
}

bool write_file(const std::string &path, const std::string &text, std::string &error) {
    const int f = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (f < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const ssize_t w = write(f, text.data(), text.size());
    const int err = errno;
    close(f);
    if (w != static_cast<ssize_t>(text.size())) {
        error = path + ": " + std::strerror(w < 0 ? err : EIO);
        return false;
    }
    return true;
}

// How many ports each of vhci's root hubs has: its `nports` counts both
// hubs of every controller (vhci_hcd.0, .1, ...); 0 if it cannot be read.
long ports_per_hub() {
    std::int64_t all = 0;
    if (!common::parse_decimal(emu::read_sysfs_line(std::string(vhci) + "/nports").c_str(), 2, 1 << 16, &all)) return 0;
    long controllers = 0;
    while (access(("/sys/devices/platform/vhci_hcd." + std::to_string(controllers)).c_str(), F_OK) == 0) {
        ++controllers;
    }
    return static_cast<long>(all) / 2 / std::max(controllers, 1L);
}

// The port to attach a device of `speed` to: `given`, or the first of the
// speed's root hub (vhci numbers a controller's USB 2 ports first, then
// its USB 3 ones; the kernel puts a SuperSpeed device on the USB 3 hub and
// any other on the USB 2 one, and detaches by the number). "" with `error`
// set when the given port is on the other hub.
std::string port_for(emu::bus_speed speed, long given, std::string &error) {
    const bool usb3 = emu::facts_of(speed).usb3;
    const long per_hub = ports_per_hub();
    if (usb3 && per_hub == 0) {
        error = std::string(vhci) + "/nports cannot be read: no USB 3 root hub to put a SuperSpeed device on";
        return "";
    }
    if (given < 0) return std::to_string(usb3 ? per_hub : 0);
    if (per_hub > 0 && (given / per_hub % 2 == 1) != usb3) {
        error = "port " + std::to_string(given) + " is on vhci's USB " + (usb3 ? "2" : "3") + " root hub; a " +
                emu::facts_of(speed).name + "-speed device goes on its USB " + (usb3 ? "3" : "2") + " hub";
        return "";
    }
    return std::to_string(given);
}

// The node of the served device, once the kernel has enumerated and
// configured it: the USB device below one of vhci's root hubs with this
// vendor and product ID whose node exists; "" until then.
std::string find_node(std::uint16_t vendor, std::uint16_t product) {
    char want_v[8], want_p[8];
    std::snprintf(want_v, sizeof want_v, "%04x", vendor);
    std::snprintf(want_p, sizeof want_p, "%04x", product);
    std::string found;
    DIR *top = opendir(vhci);
    if (top == nullptr) return "";
    while (const dirent *hub = readdir(top)) {
        if (std::strncmp(hub->d_name, "usb", 3) != 0) continue;
        const std::string hub_dir = std::string(vhci) + "/" + hub->d_name;
        DIR *d = opendir(hub_dir.c_str());
        if (d == nullptr) continue;
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.find('-') == std::string::npos || n.find(':') != std::string::npos) continue;
            const std::string dev = hub_dir + "/" + n;
            if (emu::read_sysfs_line(dev + "/idVendor") != want_v || emu::read_sysfs_line(dev + "/idProduct") != want_p) continue;
            if (const std::string node = emu::configured_node(dev); !node.empty()) found = node;
        }
        closedir(d);
    }
    closedir(top);
    return found;
}

// Waits for the kernel's side to close the connection after a detach: 3 s
// at most, and not at all once another stop signal comes.
void wait_for_release(int fd, int stop_fd) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(left)) <= 0) return;
        if (p[1].revents != 0 || (p[0].revents & POLLNVAL) != 0) return;
        if (read(fd, buf, sizeof buf) <= 0) return;
    }
}

// Takes the stop signals that came, so that only a later one is seen.
void take_stop_signals(int stop_fd) {
    signalfd_siginfo si{};
    while (read(stop_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    }
}

void say_attached() {
    std::printf("usbip_device: attached\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    settings s;
    bool help = false;
    if (const int status = parse(argc, argv, s, &help); status != 0 || help) return status;

    std::unique_ptr<emu::device_model> model;
    emu::replay_model *replay = nullptr;
    if (s.replay_dir.empty()) {
        model = emu::make_firmware(s.spec);
    } else {
        emu::recording_load rec = emu::load_recording(s.replay_dir);
        if (!rec.model) {
            std::fprintf(stderr, "usbip_device: cannot replay: %s\n", rec.error.c_str());
            return 65;
        }
        for (const std::string &n : rec.model->notes()) std::fprintf(stderr, "usbip_device: replay: %s\n", n.c_str());
        replay = rec.model.get();
        replay->on_mismatch(
            [](const std::string &m) { std::fprintf(stderr, "usbip_device: replay mismatch: %s\n", m.c_str()); });
        model = std::move(rec.model);
    }

    FILE *log = nullptr;
    if (!s.log_path.empty() && (log = emu::open_served_log("usbip_device", s.log_path)) == nullptr) return 1;
    // The stop signals are waited for in the server's poll.
    const int stop_fd = emu::stop_signals_fd("usbip_device");
    if (stop_fd < 0) return 1;

    std::string port;
    int fd = static_cast<int>(s.fd);
    std::atomic<bool> serving{true};
    std::thread watcher;
    emu::usbip_options opt;
    opt.stop_fd = stop_fd;
    if (log != nullptr) {
        opt.log = [log](const std::string &line) {
            std::fprintf(log, "%s\n", line.c_str());
            std::fflush(log);
        };
    }

    // A stop's detach of the port; on a socket of the caller's, the end of
    // the answers, the kernel's side left to close.
    std::function<void()> detach = [fd] { shutdown(fd, SHUT_WR); };
    if (fd >= 0) {
        opt.unplug = [fd] { shutdown(fd, SHUT_RDWR); };
        say_attached();
    } else {
        if (access((std::string(vhci) + "/attach").c_str(), W_OK) != 0) {
            std::fprintf(stderr, "usbip_device: cannot attach: %s/attach: %s (is vhci-hcd loaded? run as root)\n",
                         vhci, std::strerror(errno));
            return 1;
        }
        std::string wrong_port;
        port = port_for(model->speed(), s.port, wrong_port);
        if (port.empty()) {
            std::fprintf(stderr, "usbip_device: cannot attach: %s\n", wrong_port.c_str());
            return 1;
        }
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            std::perror("usbip_device: socketpair");
            return 1;
        }
        std::string error;
        const std::string line = port + " " + std::to_string(pair[1]) + " " + std::to_string(devid) + " " +
                                 std::to_string(emu::facts_of(model->speed()).usbip_speed);
        if (!write_file(std::string(vhci) + "/attach", line, error)) {
            std::fprintf(stderr, "usbip_device: cannot attach port %s: %s\n", port.c_str(), error.c_str());
            return 1;
        }
        close(pair[1]);   // the kernel holds its own reference now
        fd = pair[0];
        opt.unplug = [port] {
            std::string err;
            if (!write_file(std::string(vhci) + "/detach", port, err)) {
                std::fprintf(stderr, "usbip_device: detach: %s\n", err.c_str());
            }
        };
        detach = opt.unplug;
        const emu::bytes desc = model->descriptors();
        const auto vendor = static_cast<std::uint16_t>(desc.size() > 11 ? desc[8] | desc[9] << 8 : 0);
        const auto product = static_cast<std::uint16_t>(desc.size() > 11 ? desc[10] | desc[11] << 8 : 0);
        watcher = std::thread([&serving, vendor, product] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (serving && std::chrono::steady_clock::now() < until) {
                if (!find_node(vendor, product).empty()) {
                    say_attached();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (serving) std::fprintf(stderr, "usbip_device: the device's node did not appear within 20 s\n");
        });
    }

    std::string error;
    const emu::usbip_end end = emu::serve_usbip(*model, fd, opt, &error);
    serving = false;
    if (watcher.joinable()) watcher.join();
    int status = 0;
    switch (end) {
    case emu::usbip_end::closed:
    case emu::usbip_end::stopped:
        break;
    case emu::usbip_end::failed:
        status = 1;
        break;
    case emu::usbip_end::malformed:
        status = 76;
        break;
    case emu::usbip_end::cut_short:
        status = 74;
        break;
    }
    if (status != 0) std::fprintf(stderr, "usbip_device: %s\n", error.c_str());
    if (end != emu::usbip_end::closed) {
        // Stopped (or broken): detach, and wait for the kernel to let go.
        take_stop_signals(stop_fd);
        detach();
        wait_for_release(fd, stop_fd);
    }
    close(fd);
    close(stop_fd);
    if (log != nullptr) std::fclose(log);
    if (replay != nullptr) {
        if (!replay->mismatch().empty()) return 80;
        const std::vector<std::string> left = replay->unused();
        if (!left.empty()) {
            std::fprintf(stderr, "usbip_device: replay: %zu recorded transfers left unused:\n", left.size());
            for (const std::string &l : left) std::fprintf(stderr, "usbip_device:   %s\n", l.c_str());
            return 81;
        }
    }
    return status;
}
