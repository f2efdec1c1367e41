// The usbfs transport's usbmon writer (urb_records.h).
#include "urb_records.h"

#include <cerrno>

#include <linux/usbdevice_fs.h>

#include "clock.h"

namespace emu {

namespace {

// The recording: a usbmon record of an URB's submission ('S') or completion
// ('C'), as the kernel's usbmon makes it: the completion's length is the
// actual length, IN data comes with the completion and OUT data with the
// submission.
usbmon::record &capture(testbed::impl &bed, const device_state &d, char type, std::uint8_t xfer, std::uint8_t ep,
                        std::uint64_t id) {
    usbmon::record r;
    const std::int64_t t = now_ns() + bed.clock_offset_ns;
    r.number = bed.capture.size() + 1;
    r.type = type;
    r.id = id;
    r.xfer = xfer;
    r.ep = ep;
    r.device = static_cast<std::uint8_t>(d.devnum);
    r.bus = static_cast<std::uint16_t>(d.busnum);
    r.ts_sec = t / 1000000000LL;
    r.ts_usec = static_cast<std::int32_t>(t % 1000000000LL / 1000);
    bed.capture.push_back(std::move(r));
    return bed.capture.back();
}


// The kernel's URB flags for a usbfs URB.
std::uint32_t kernel_flags(const urb_rec &u) {
    std::uint32_t f = u.in ? 0x0200 : 0;   // URB_DIR_IN
    if ((u.flags & USBDEVFS_URB_SHORT_NOT_OK) != 0) f |= 0x0001;
    if ((u.flags & USBDEVFS_URB_ZERO_PACKET) != 0) f |= 0x0040;
    return f;
}

}  // namespace

// A new URB id; it looks like the kernel's address of an URB, as usbmon gives it.
std::uint64_t next_urb_id(testbed::impl &bed) { return 0xFFFF888000000000ULL + 0x200 * ++bed.urbs_seen; }


void capture_submit(testbed::impl &bed, const device_state &d, const urb_rec &u) {
    usbmon::record &r = capture(bed, d, 'S', usbmon::bulk, u.ep, u.id);
    r.status = -EINPROGRESS;
    r.urb_len = static_cast<std::uint32_t>(u.len);
    r.xfer_flags = kernel_flags(u);
    if (!u.in && u.buf != nullptr) {
        r.data.assign(u.buf->data, u.buf->data + u.len);
    }
    r.data_len = static_cast<std::uint32_t>(r.data.size());
}

void capture_complete(testbed::impl &bed, const device_state &d, const urb_rec &u) {
    usbmon::record &r = capture(bed, d, 'C', usbmon::bulk, u.ep, u.id);
    r.status = u.status;
    r.urb_len = static_cast<std::uint32_t>(u.filled);
    r.xfer_flags = kernel_flags(u);
    if (u.in && u.buf != nullptr && u.filled > 0) {
        r.data.assign(u.buf->data, u.buf->data + u.filled);
    }
    r.data_len = static_cast<std::uint32_t>(r.data.size());
}

// A standard request on endpoint 0 that went through (SET_CONFIGURATION,
// CLEAR_FEATURE(ENDPOINT_HALT)): the control transfer the kernel makes of
// the ioctl, without data.
void capture_control(testbed::impl &bed, const device_state &d, std::uint8_t request_type, std::uint8_t request,
                     std::uint16_t value, std::uint16_t index) {
    const std::uint64_t id = next_urb_id(bed);
    usbmon::record &s = capture(bed, d, 'S', usbmon::control, 0x00, id);
    s.status = -EINPROGRESS;
    s.has_setup = true;
    s.setup = {request_type, request, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
               static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), 0, 0};
    usbmon::record &c = capture(bed, d, 'C', usbmon::control, 0x00, id);
    c.status = 0;
}

}  // namespace emu
