// What the programs that serve the device to a kernel (usbip_device,
// gadget_device) do alike: set up their log and the stop signals they wait
// for, and read the kernel's sysfs.
#pragma once

#include <cstdio>
#include <string>

namespace emu {

// Opens the log at `path` (0600 whatever the umask: it shows the first
// bytes of each transfer, frames included) as a stream; nullptr, after a
// line "PROGRAM: PATH: why" on standard error, if it cannot.
std::FILE *open_served_log(const char *program, const std::string &path);

// Blocks SIGINT and SIGTERM, in this thread and every thread started from
// here on, and returns a signalfd that reads them (non-blocking), so that a
// server's poll waits for them and no handler runs at an arbitrary point;
// -1, after a line on standard error, if it cannot.
int stop_signals_fd(const char *program);

// The first line of a sysfs attribute (at most 63 bytes), without the
// newline and blanks it ends with; "" if it cannot be read.
std::string read_sysfs_line(const std::string &path);

// The node (/dev/bus/usb/BBB/DDD) of the device at `sysfs_dir` once the
// kernel has enumerated and configured it and made its node; "" before.
std::string configured_node(const std::string &sysfs_dir);

}  // namespace emu
