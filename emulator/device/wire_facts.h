// What a reading of the device's traffic takes as given: the capture
// library's session reader (which device is ours, which URBs make one
// transfer) and its blanking of frames (which bytes the tool decides by)
// are handed these, the device's own constants, and keep no copy of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "device_spec.h"

namespace emu {

// The URB's transfer flag that a short packet ends it with an error
// (the kernel's URB_SHORT_NOT_OK), as usbmon and USB/IP carry the flags.
constexpr std::uint32_t urb_short_not_ok = 0x0001;

struct wire_facts {
    int vendor = 0;                  // the device descriptor's idVendor
    std::uint8_t command_ep = 0;     // where the command frames go
    std::uint8_t frame_ep = 0;       // where the frame headers and bodies come from
    std::array<std::uint8_t, 4> magic{};   // a frame header's first bytes
    std::size_t header_len = 0;      // a frame header, its magic included
    std::size_t cnt_at = 0;          // the header's counter, 4 bytes
    std::size_t type_at = 0;         // the header's type, 1 byte
    // The length of each read of a program's header search: 64, the tool's.
    std::size_t search_read_len = 0;
};

constexpr wire_facts device_wire_facts = {
    default_vendor,
    ep_cmd_out,
    ep_frame_in,
    {frame_magic[0], frame_magic[1], frame_magic[2], frame_magic[3]},
    static_cast<std::size_t>(frame_header_len),
    static_cast<std::size_t>(header_cnt_at),
    static_cast<std::size_t>(header_type_at),
    64,
};

}  // namespace emu
