/*
 * Opens a log stream, turns stop signals into a readable descriptor and finds a USB device's node
 * through sysfs. The first two report failures on standard error; the sysfs readers just return an
 * empty string, so configured_node can be asked again until the node appears.
 */
#include "served_device.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_line.h"
#include "private_files.h"

namespace emu {

std::FILE *open_served_log(const char *program, const std::string &path) {
    const int fd = usbmon::open_private_log(path);
    std::FILE *log = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (log == nullptr) {
        // Saved first, since close may overwrite errno.
        const int e = errno;
        // A failed fdopen leaves the descriptor open; after success the stream owns it.
        if (fd >= 0) close(fd);
        std::fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), std::strerror(e));
    }
    return log;
}

int stop_signals_fd(const char *program) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Unblocked, these signals would still take their default action and end the process, signalfd
    // or not.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const int fd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) std::fprintf(stderr, "%s: signalfd: %s\n", program, std::strerror(errno));
    return fd;
}

std::string read_sysfs_line(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return "";
    char buf[64] = {};
    const bool got = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    std::string s = got ? buf : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string configured_node(const std::string &sysfs_dir) {
    if (read_sysfs_line(sysfs_dir + "/bConfigurationValue").empty()) return "";
    std::int64_t bus = 0, num = 0;
    // The 999 limit keeps each number to three digits: bus 1, device 12 gives
    // /dev/bus/usb/001/012.
    if (!common::parse_decimal(read_sysfs_line(sysfs_dir + "/busnum").c_str(), 1, 999, &bus) ||
        !common::parse_decimal(read_sysfs_line(sysfs_dir + "/devnum").c_str(), 1, 999, &num)) {
        return "";
    }
    char node[40];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", static_cast<int>(bus), static_cast<int>(num));
    struct stat st{};
    return stat(node, &st) == 0 ? node : "";
}

}  // namespace emu
