// Keeps one USB device's traffic from a usbmon capture.
//
//   usbmon_filter IN OUT --bus B --device D
//   usbmon_filter IN OUT --description DEVICE.umockdev
//   usbmon_filter IN OUT --vendor HEX
//
// A capture of a usbmonN interface holds every device on that bus (usbmon0:
// every bus). OUT gets the records of the one device, unchanged and in the
// input's link type, as a pcap file. The device is given by its bus and
// device number, by the umockdev description recorded of it (its busnum and
// devnum), or by its vendor ID, which needs the device's enumeration (its
// device descriptor read on endpoint 0) in the capture.
//
// Exit status: 0 when records were kept; 1 when the capture holds none of
// that device, or no device of that vendor; 2 when a file cannot be read or
// written; 64 on a usage error.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "device_description.h"
#include "usbmon_capture.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: usbmon_filter IN OUT (--bus B --device D | --description FILE | --vendor HEX)\n");
    return 64;
}

// The bus and device number of the first device of `vendor` whose device
// descriptor the capture shows being read; false if none.
bool find_vendor(const usbmon::capture &cap, int vendor, int &bus, int &device) {
    std::map<std::uint64_t, bool> asks;   // URB id -> a GET_DESCRIPTOR(DEVICE) submission
    for (const usbmon::record &r : cap.records) {
        if (r.xfer != usbmon::control || (r.ep & 0x7F) != 0) continue;
        if (r.type == 'S') {
            asks[r.id] = r.has_setup && r.setup[0] == 0x80 && r.setup[1] == 6 && r.setup[3] == 1;
        } else if (r.type == 'C' && asks[r.id] && r.status == 0 && r.data.size() >= 12 && r.data[1] == 1 &&
                   (r.data[8] | r.data[9] << 8) == vendor) {
            bus = r.bus;
            device = r.device;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const std::string in = argv[1], out = argv[2];
    int bus = -1, device = -1, vendor = -1;
    std::string desc_path;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char *v = argv[++i];
        char *end = nullptr;
        if (a == "--bus") {
            bus = static_cast<int>(std::strtol(v, &end, 10));
        } else if (a == "--device") {
            device = static_cast<int>(std::strtol(v, &end, 10));
        } else if (a == "--vendor") {
            vendor = static_cast<int>(std::strtol(v, &end, 16));
        } else if (a == "--description") {
            desc_path = v;
            continue;
        } else {
            return usage();
        }
        if (end == v || *end != '\0') return usage();
    }
    const int ways = (bus >= 0 || device >= 0 ? 1 : 0) + (desc_path.empty() ? 0 : 1) + (vendor >= 0 ? 1 : 0);
    if (ways != 1 || ((bus >= 0) != (device >= 0))) return usage();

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
        if (!find_vendor(cap, vendor, bus, device)) {
            std::fprintf(stderr,
                         "usbmon_filter: %s shows no device descriptor of vendor %04x being read; "
                         "give --bus and --device\n",
                         in.c_str(), vendor);
            return 1;
        }
    }
    std::size_t kept = 0, total = 0;
    if (!usbmon::filter(in, out, bus, device, kept, total, error)) {
        std::fprintf(stderr, "usbmon_filter: %s\n", error.c_str());
        return 2;
    }
    std::fprintf(stderr, "usbmon_filter: kept %zu of %zu records (bus %d, device %d)\n", kept, total, bus, device);
    return kept > 0 ? 0 : 1;
}
