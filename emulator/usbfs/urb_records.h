// The usbfs transport's recording: each URB as the kernel's usbmon shows
// it, a record at its submission ('S') and one at its completion ('C'),
// stamped with the recording's clock (recording::clock_offset_ns), put in
// testbed::impl::capture. Called with testbed::impl::mu held.
#pragma once

#include <cstdint>

#include "usbfs_state.h"

namespace emu {

// A new URB id; it looks like the kernel's address of an URB, as usbmon gives it.
std::uint64_t next_urb_id(testbed::impl &bed);
// The submission of a bulk URB: its buffer length, flags and OUT data.
void capture_submit(testbed::impl &bed, const device_state &d, const urb_rec &u);
// Its completion: status, actual length and IN data (u.status, u.filled).
void capture_complete(testbed::impl &bed, const device_state &d, const urb_rec &u);
// A standard request on endpoint 0 that went through (SET_CONFIGURATION,
// CLEAR_FEATURE(ENDPOINT_HALT)): the control transfer the kernel makes of
// the ioctl, its submission and completion, without data.
void capture_control(testbed::impl &bed, const device_state &d, std::uint8_t request_type, std::uint8_t request,
                     std::uint16_t value, std::uint16_t index);

}  // namespace emu
