// The device description parser: a `device.umockdev` as umockdev-record
// writes it, read from a file; what it yields is then the device a replay
// plays (its bus and device number, its descriptors).
//
// Input: the text of a device.umockdev.

#include <cstdint>
#include <string>

#include "device_description.h"
#include "fuzz_input.h"
#include "replay.h"
#include "usbmon_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const fuzz::memory_file file(data, size);
    usbmon::description d;
    std::string error;
    if (!usbmon::read_description(file.path(), d, error)) {
        fuzz::require_message(error, "why a description cannot be read");
        fuzz::require(error.compare(0, file.path().size(), file.path()) == 0, "a message that names no file", error);
        return 0;
    }
    fuzz::require(d.busnum >= 1 && d.busnum <= 999 && d.devnum >= 1 && d.devnum <= 127,
                  "a bus or device number out of range");
    fuzz::require(!d.devname.empty() && !d.sysfs.empty(), "a device without its names");
    fuzz::require(d.descriptors.empty() || usbmon::check_descriptors(d.descriptors).empty(),
                  "descriptors taken that do not check", usbmon::check_descriptors(d.descriptors));
    fuzz::require((d.vendor >= 0) == (d.descriptors.size() >= 18), "a vendor without a device descriptor");

    // A replay of that device: one header read, recorded.
    usbmon::capture cap;
    usbmon::record s;
    s.number = 1;
    s.type = 'S';
    s.id = 1;
    s.xfer = usbmon::bulk;
    s.ep = emu::ep_frame_in;
    s.bus = static_cast<std::uint16_t>(d.busnum);
    s.device = static_cast<std::uint8_t>(d.devnum);
    s.status = -115;   // -EINPROGRESS
    s.urb_len = 64;
    usbmon::record c = s;
    c.number = 2;
    c.type = 'C';
    c.status = 0;
    c.urb_len = emu::frame_header_len;
    c.data_len = emu::frame_header_len;
    c.data.assign(emu::frame_header_len, 0x1b);
    cap.records = {s, c};
    const emu::recording_load load = emu::set_up_replay(cap, &d, "session.pcap");
    fuzz::require(load.model != nullptr, "a description read that cannot be replayed", load.error);
    fuzz::require(load.node.busnum == d.busnum && load.node.devnum == d.devnum, "another device replayed");
    return 0;
}
