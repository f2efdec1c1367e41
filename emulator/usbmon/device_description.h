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
    std::string speed;                  // the `speed` attribute without its newline ("480"), "" if none
    int vendor = -1;                    // from the device descriptor
    int product = -1;
};

// The largest description read: one of a real device with its parents is a
// few kilobytes.
constexpr std::size_t max_description_bytes = 1U << 20;

// Reads the first device of a description (a regular file of at most
// max_description_bytes); false with `error` set, naming the file, when it
// cannot be read or names no USB device (busnum, devnum, DEVNAME), and
// naming the line too when a line of that device cannot be read: a number
// that is not one or out of range, descriptors that are not hexadecimal
// digits or do not hold whole descriptors.
bool read_description(const std::string &path, description &out, std::string &error);

// The same for a description's text; `name` names it in the error.
bool parse_description(const std::string &text, const std::string &name, description &out, std::string &error);

// What is wrong with a device's descriptors as sysfs shows them (its
// device descriptor, then each whole configuration), or "" if nothing.
std::string check_descriptors(const std::vector<std::uint8_t> &d);

}  // namespace usbmon
