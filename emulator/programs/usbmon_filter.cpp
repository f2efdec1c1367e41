// Keeps one USB device's traffic from a usbmon capture.
//
//   usbmon_filter IN OUT --bus B --device D
//   usbmon_filter IN OUT --description DEVICE.umockdev
//   usbmon_filter IN OUT --vendor HEX
//   (each with --blank-frames)
//
// A capture of a usbmonN interface holds every device on that bus (usbmon0:
// every bus). OUT gets the records of the one device, unchanged and in the
// input's link type, as a pcap file. The device is given by its bus and
// device number, by the umockdev description recorded of it (its busnum and
// devnum), or by its vendor ID, which needs the device's enumeration (its
// device descriptor read on endpoint 0) in the capture.
//
// OUT holds the frames, images of a palm: it is made with mode 0600,
// whatever the umask. --blank-frames zeros the frames' bytes in OUT (the
// completions on endpoint 0x81), all but what the tool decides by and
// prints: the magic of a header found by a header search, and the 5 bytes
// of the counter and the type the tool prints once a search ends, each in
// the read that left it in the tool's buffer; every length and status is
// kept: what is left shows the protocol, replays as the session did (the
// frame files then hold zeros) and holds no picture.
//
// OUT is written under a temporary name in its folder and renamed once
// complete; an OUT that is IN (the same file, also through a symbolic or
// hard link) is refused before anything is written.
//
// Exit status: 0 when records were kept; 1 when the capture holds none of
// that device, or no device of that vendor; 2 when a file cannot be read or
// written; 64 on a usage error (OUT the same file as IN included). --help
// among the options prints the usage, status 0. Options may come before,
// between or after IN and OUT, as "--bus B" or "--bus=B".

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "device_description.h"
#include "printable.h"
#include "usbmon_capture.h"
#include "usbmon_session.h"

namespace {

const common::command_form form{"usbmon_filter", nullptr, true, false};

const char usage_text[] =
    "usage: usbmon_filter IN OUT (--bus B --device D | --description FILE | --vendor HEX) [--blank-frames]\n";

}  // namespace

int main(int argc, char **argv) {
    int bus = -1, device = -1, vendor = -1;
    std::string desc_path;
    bool blank = false;
    const std::vector<common::option> options = {
        {"--bus", 0, "B", common::decimal_into(&bus, 0, 65535)},
        {"--device", 0, "D", common::decimal_into(&device, 0, 127)},
        {"--vendor", 0, "HEX", common::hex_into(&vendor, 0, 0xFFFF)},
        {"--description", 0, "FILE", common::text_into(&desc_path)},
        {"--blank-frames", 0, nullptr, common::flag_into(&blank)},
    };
    // Options may come before, between or after IN and OUT.
    const common::command_line line = common::read_command_line(argc, argv, options, form);
    if (const int status = common::settle(line, form, usage_text, 64); status >= 0) return status;
    if (line.operands.size() != 2) {
        return common::refuse(form, "IN and OUT, two files, and not " + std::to_string(line.operands.size()),
                              usage_text, 64);
    }
    const std::string in = line.operands[0], out = line.operands[1];
    const int ways = (bus >= 0 || device >= 0 ? 1 : 0) + (desc_path.empty() ? 0 : 1) + (vendor >= 0 ? 1 : 0);
    if (ways != 1 || ((bus >= 0) != (device >= 0))) {
        return common::refuse(form, "the device by --bus and --device, --description or --vendor, one of them",
                              usage_text, 64);
    }

    if (usbmon::same_file(in, out)) {
        std::fprintf(stderr, "usbmon_filter: %s is the input %s (the same file); nothing written\n",
                     common::printable(out).c_str(), common::printable(in).c_str());
        return 64;
    }
    std::string error;
    if (!desc_path.empty()) {
        usbmon::description d;
        if (!usbmon::read_description(desc_path, d, error)) {
            std::fprintf(stderr, "usbmon_filter: %s\n", error.c_str());
            return 2;
        }
        bus = d.busnum;
        device = d.devnum;
    } else if (vendor >= 0) {
        usbmon::capture cap;
        if (!usbmon::read(in, cap, error)) {
            std::fprintf(stderr, "usbmon_filter: %s\n", error.c_str());
            return 2;
        }
        if (!usbmon::find_vendor(cap.records, 0, vendor, bus, device)) {
            std::fprintf(stderr,
                         "usbmon_filter: %s shows no device descriptor of vendor %04x being read; "
                         "give --bus and --device\n",
                         common::printable(in).c_str(), vendor);
            return 1;
        }
    }
    std::size_t kept = 0, total = 0;
    if (!usbmon::filter(in, out, bus, device, kept, total, error, blank)) {
        std::fprintf(stderr, "usbmon_filter: %s\n", error.c_str());
        return 2;
    }
    std::fprintf(stderr, "usbmon_filter: kept %zu of %zu records (bus %d, device %d)%s\n", kept, total, bus, device,
                 blank ? ", the frames' bytes zeroed" : "");
    return kept > 0 ? 0 : 1;
}
