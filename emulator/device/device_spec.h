// What the emulated device is and does: its identity, its configurations,
// what its frame endpoint sends and the faults a test scripts or a seed
// draws. The synthetic firmware (firmware.h) plays a device_spec; the
// transports (usbfs, USB/IP) carry out the faults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

using bytes = std::vector<std::uint8_t>;

// What the device is, whatever a device_spec makes it do. Its identity
// (a device_spec may give another):
constexpr std::uint16_t default_vendor = 0x833C;
constexpr std::uint16_t default_product = 0x0A01;

// Interface 0's bulk endpoints, with the packets of the device's speed
// (speed_facts::packet_size).
constexpr std::uint8_t ep_cmd_out = 0x03;    // command frames
constexpr std::uint8_t ep_reply_in = 0x82;   // a reply to each command frame
constexpr std::uint8_t ep_frame_in = 0x81;   // frame headers and bodies

// The speed the device runs at, and everything that follows from it: its
// packets, its descriptors, how sysfs and USB/IP name it.
enum class bus_speed { full, high, super };

struct speed_facts {
    bus_speed speed;
    const char *name;            // "full", "high", "super": the value of --speed
    int packet_size;             // each bulk endpoint's wMaxPacketSize
    std::uint16_t bcd_usb;       // the device descriptor's bcdUSB
    std::uint8_t ep0_size;       // its bMaxPacketSize0 (at SuperSpeed the exponent: 2^9 = 512)
    std::uint8_t power_unit_ma;  // the unit of bMaxPower: 2 mA, 8 mA at SuperSpeed
    const char *sysfs_speed;     // the device's sysfs `speed`, as the kernel writes it ("480")
    const char *sysfs_version;   // its sysfs `version` (bcdUSB as the kernel writes it, " 2.00")
    int usbip_speed;             // the speed a USB/IP import gives (the kernel's usb_device_speed)
    bool usb3;                   // a USB 3 speed: endpoint companions and a BOS descriptor, vhci's
                                 // USB 3 root hub; gadgetfs has none
};

// USB 2.0 devices give bcdUSB 2.00 at full and high speed; a USB 3 device
// 3.00, with its control packets' size as a power of two.
inline constexpr speed_facts speed_table[] = {
    {bus_speed::full, "full", 64, 0x0200, 64, 2, "12", " 2.00", 2, false},
    {bus_speed::high, "high", 512, 0x0200, 64, 2, "480", " 2.00", 3, false},
    {bus_speed::super, "super", 1024, 0x0300, 9, 8, "5000", " 3.00", 5, true},
};

constexpr const speed_facts &facts_of(bus_speed s) {
    for (const speed_facts &f : speed_table) {
        if (f.speed == s) return f;
    }
    return speed_table[1];
}
// The smallest packet of any speed: every packet of a transfer begins at a
// multiple of it.
constexpr int smallest_packet = facts_of(bus_speed::full).packet_size;
// The speed of a --speed value or of a sysfs `speed` text (a newline after
// it allowed); false if none.
bool speed_named(const std::string &name, bus_speed *out);
bool speed_of_sysfs(const std::string &text, bus_speed *out);

// Command words the device knows (the lowest byte first on the wire).
constexpr std::uint32_t cmd_stream_on = 0x6BB6B673;   // last of the start-up sequence
constexpr std::uint32_t cmd_stream_off = 0x6BB6B674;  // the closing command

// A reply's first four bytes (little-endian): this prefix with the
// command's lowest byte in its own lowest.
constexpr std::uint32_t reply_prefix = 0xACCE5500;

// A frame: a header that begins with the magic, then the body.
constexpr std::uint8_t frame_magic[4] = {0x1B, 0xB1, 0xB1, 0x1B};
// A packet that is not a header never begins with the magic: where it
// would, its first byte is this one instead.
constexpr std::uint8_t magic_guard = 0x1C;
constexpr int frame_header_len = 28;
constexpr int header_cnt_at = 4;        // the frame counter (32 bits)
constexpr int header_body_len_at = 8;   // the body's length (32 bits)
constexpr int header_type_at = 12;      // the frame type (one byte)
// The header's other bytes hold header_fill plus their offset; a header
// packet longer than the header goes on with header_pad.
constexpr std::uint8_t header_fill = 0xA0;
constexpr std::uint8_t header_pad = 0xEE;
constexpr int frame_body_len = 38428;
// What a babbling device sends past its data (fault::overflow).
constexpr std::uint8_t babble_fill = 0xBB;

// What one transfer does instead of its ordinary outcome.
enum class fault {
    none,         // ordinary outcome (only `delay_ms` applies)
    stall,        // -EPIPE; the endpoint stays halted until its halt is cleared
    hang,         // never completes; libusb's own timeout fires
    unplug,       // the device is gone from this transfer on
    overflow,     // babble: the device goes on past its data, filling the read; -EOVERFLOW
    short_data,   // completes with at most `length` bytes of its ordinary data
    zero_length,  // completes at once with 0 bytes; nothing is consumed
};

const char *fault_name(fault f);

// A deviation for some transfers of one endpoint. Transfers are counted per
// endpoint from 0 (ep 0: counted over all endpoints together); a transfer
// that libusb splits into several URBs counts once.
struct rule {
    std::uint8_t ep = 0;
    int first = 0;       // the first transfer it applies to
    int count = 1;       // how many transfers; -1: every one from `first` on
    fault what = fault::none;
    int length = 0;      // for short_data
    int delay_ms = 0;    // the outcome happens this long after the submission
};

// What the frame endpoint 0x81 sends.
enum class stream_kind {
    frames,  // a header packet, then the body in the speed's packets
    junk,    // 64-byte packets that never begin with the frame magic
    silent,  // nothing at all
};

struct device_spec {
    std::uint16_t vendor = default_vendor;
    std::uint16_t product = default_product;
    bool has_config_2 = true;       // configurations 1 and 2, or only 1
    bool refuse_config_2 = false;   // selecting configuration 2 fails
    bool unopenable = false;        // opening the node fails (LIBUSB_ERROR_IO)
    bool deny_access = false;       // the node has mode 000: a program not run
                                    // as root gets LIBUSB_ERROR_ACCESS
    bool scatter_gather = true;     // large IN transfers arrive as one URB
    bool stream_always = false;     // stream frames from the start, not after 0x6BB6B673
    // The speed, from which the bulk endpoints' packet size comes: a
    // transfer is cut into packets of that size; one shorter ends it.
    bus_speed speed = bus_speed::high;

    int reply_len = 4;              // bytes in each command reply (0..4096+)
    stream_kind stream = stream_kind::frames;
    int header_len = frame_header_len;  // the header packet's length (magic included)
    // The body follows the header in the same packets, the header's packet
    // carrying the body's first bytes (a whole packet where the frame is
    // longer), instead of the header in a packet of its own.
    bool header_joins_body = false;
    int body_len = frame_body_len;
    std::uint8_t frame_type = 1;
    std::uint32_t first_cnt = 1;
    std::vector<bytes> prefix;      // packets sent on 0x81 before the stream
    std::vector<rule> rules;

    // Seeded random behaviour; 0 disables it. Per transfer: a delay (mostly
    // none, sometimes well below the program's timeout, rarely well above
    // it), short or zero-length data, a stall or babble. Per reply: its
    // length, 0 to 4096 bytes. Per frame: junk packets before it, a header
    // of 20 to 64 bytes or none, a body of 0 to 45,000 bytes. In one run out
    // of six, an unplug at one of the first 51 transfers. Rules that match a
    // transfer take precedence. A seed gives the same run again for the same
    // sequence of transfers.
    std::uint64_t random_seed = 0;
};

}  // namespace emu
