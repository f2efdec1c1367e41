// The device description umockdev-record writes (a `.umockdev` file): the
// first block describes the recorded device itself, later blocks its
// parents. Only what a replay and the capture filter need is read from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usbmon {

struct description {
    std::string sysfs;                  // "/sys" + the P: path
    std::string devname;                // "/dev/bus/usb/BBB/DDD"
    int busnum = -1;
    int devnum = -1;
    std::vector<std::uint8_t> descriptors;   // the binary attribute, as the kernel exposes it
    int vendor = -1;                    // from the device descriptor
    int product = -1;
};

// Reads the first device of a description; false with `error` set when
// the file cannot be read or names no USB device (busnum, devnum, DEVNAME).
bool read_description(const std::string &path, description &out, std::string &error);

}  // namespace usbmon
