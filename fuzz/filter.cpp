// The capture filter (usbmon_filter's work): the capture read, the device
// found by its vendor's device descriptor (or the first record's device),
// and that device's records copied to a new capture, which must then read
// back as exactly those records; a failed filter leaves no output and no
// temporary file behind.
//
// Input: the bytes of a usbmon capture (pcap or pcapng).

#include <cstdint>
#include <cstring>
#include <string>

#include <dirent.h>
#include <unistd.h>

#include "device_spec.h"
#include "fuzz_input.h"
#include "usbmon_capture.h"
#include "usbmon_session.h"

namespace {

// The names in `folder` but "." and "..".
std::size_t entries(const std::string &folder) {
    std::size_t n = 0;
    if (DIR *d = opendir(folder.c_str())) {
        while (const dirent *e = readdir(d)) {
            n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 ? 1 : 0;
        }
        closedir(d);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const fuzz::memory_file file(data, size);
    const std::string &folder = fuzz::scratch_folder();
    const std::string out = folder + "/kept.pcap";
    unlink(out.c_str());

    usbmon::capture cap;
    std::string read_error;
    const bool read = usbmon::read(file.path(), cap, read_error);
    int bus = 1, device = 2;
    if (read && !usbmon::find_vendor(cap.records, 0, emu::default_vendor, bus, device) && !cap.records.empty()) {
        bus = cap.records.front().bus;
        device = cap.records.front().device;
    }

    std::size_t kept = 0, total = 0;
    std::string error;
    const bool filtered = usbmon::filter(file.path(), out, bus, device, kept, total, error);
    fuzz::require(filtered == read, filtered ? "a capture filtered that cannot be read" : "a capture read that cannot be filtered",
                  filtered ? read_error : error);
    if (!filtered) {
        fuzz::require_message(error, "why a capture cannot be filtered");
        fuzz::require(entries(folder) == 0, "a failed filter left a file behind");
        return 0;
    }
    fuzz::require(total == cap.records.size(), "records counted otherwise than read");
    fuzz::require(entries(folder) == 1, "a temporary file left beside the output");

    usbmon::capture back;
    fuzz::require(usbmon::read(out, back, error), "the output cannot be read", error);
    fuzz::require(back.link_type == cap.link_type, "the output in another link type");
    fuzz::require(back.records.size() == kept, "the output holds other records than those kept");
    std::size_t k = 0;
    for (const usbmon::record &r : cap.records) {
        if (r.bus != bus || r.device != device) continue;
        const usbmon::record &b = back.records[k++];
        fuzz::require(b.id == r.id && b.type == r.type && b.ep == r.ep && b.status == r.status &&
                          b.urb_len == r.urb_len && b.data == r.data,
                      "a record changed by the filter", r.text());
    }
    fuzz::require(k == kept, "the output holds other records than those kept");
    unlink(out.c_str());
    return 0;
}
