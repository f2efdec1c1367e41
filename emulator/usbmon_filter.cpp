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
// completions on endpoint 0x81, all but a frame header and where a header's
// counter and type would be in a header search's read: the tool prints them),
// keeping every length: what is left shows the protocol, replays as the
// session did (the frame files then hold zeros) and holds no picture.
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

#include <getopt.h>

#include "device_description.h"
#include "option_name.h"
#include "usbmon_capture.h"
#include "usbmon_session.h"

namespace {

// The usage on standard error (status 64), or on standard output when asked
// for (status 0).
int usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: usbmon_filter IN OUT (--bus B --device D | --description FILE | --vendor HEX) [--blank-frames]\n");
    return asked ? 0 : 64;
}

// A whole number in [0, hi] in `base`; -1 for anything else (a sign,
// spaces, trailing characters, nothing).
long number(const char *v, int base, long hi) {
    const std::size_t n = std::strlen(v);
    const char *digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    if (n == 0 || n > 8 || std::strspn(v, digits) != n) return -1;
    const long x = std::strtol(v, nullptr, base);
    return x <= hi ? x : -1;
}

}  // namespace

int main(int argc, char **argv) {
    enum { opt_bus = 256, opt_device, opt_vendor, opt_description, opt_blank };
    const option longs[] = {
        {"bus", required_argument, nullptr, opt_bus},
        {"device", required_argument, nullptr, opt_device},
        {"vendor", required_argument, nullptr, opt_vendor},
        {"description", required_argument, nullptr, opt_description},
        {"blank-frames", no_argument, nullptr, opt_blank},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<std::string> files;
    int bus = -1, device = -1, vendor = -1;
    std::string desc_path;
    bool help = false, bad = false, blank = false;
    // One reading; --help wins over anything wrong around it. "-": IN and
    // OUT come back in their turn, whatever POSIXLY_CORRECT says.
    opterr = 0;
    for (;;) {
        const int at = optind == 0 ? 1 : optind;   // the word read, as nothing is reordered
        int index = -1;
        int code = getopt_long(argc, argv, "-:h", longs, &index);
        if (code == -1) break;
        if (index >= 0 && !emu::names_whole(argv[at], longs[index].name)) code = '?';   // whole names only
        long x = 0;
        switch (code) {
        case 1:
            files.emplace_back(optarg);
            break;
        case 'h':
            help = true;
            break;
        case opt_bus:
            x = number(optarg, 10, 65535);
            bus = static_cast<int>(x);
            bad = bad || x < 0;
            break;
        case opt_device:
            x = number(optarg, 10, 127);
            device = static_cast<int>(x);
            bad = bad || x < 0;
            break;
        case opt_vendor:
            x = number(optarg, 16, 0xFFFF);
            vendor = static_cast<int>(x);
            bad = bad || x < 0;
            break;
        case opt_description:
            desc_path = optarg;
            break;
        case opt_blank:
            blank = true;
            break;
        default:   // an unknown option, or a value missing
            bad = true;
            break;
        }
    }
    files.insert(files.end(), argv + optind, argv + argc);
    if (help) return usage(true);
    if (bad || files.size() != 2) return usage();
    const std::string in = files[0], out = files[1];
    const int ways = (bus >= 0 || device >= 0 ? 1 : 0) + (desc_path.empty() ? 0 : 1) + (vendor >= 0 ? 1 : 0);
    if (ways != 1 || ((bus >= 0) != (device >= 0))) return usage();

    if (usbmon::same_file(in, out)) {
        std::fprintf(stderr, "usbmon_filter: %s is the input %s (the same file); nothing written\n",
                     usbmon::printable(out).c_str(), usbmon::printable(in).c_str());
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
                         usbmon::printable(in).c_str(), vendor);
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
