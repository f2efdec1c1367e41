// Reading and writing usbmon captures: the pcap or pcapng files that
// tcpdump, dumpcap and Wireshark write on a usbmonN interface, through
// libpcap. Link type 220 (LINKTYPE_USB_LINUX_MMAPPED, a 64-byte header per
// record) is read and written; link type 189 (LINKTYPE_USB_LINUX, the older
// 48-byte header) is read too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire_facts.h"

namespace usbmon {

constexpr int link_mmapped = 220;   // DLT_USB_LINUX_MMAPPED
constexpr int link_linux = 189;     // DLT_USB_LINUX

enum transfer_type : std::uint8_t { iso = 0, interrupt = 1, control = 2, bulk = 3 };

// One usbmon event.
struct record {
    std::size_t number = 0;          // 1-based position in the file, as Wireshark numbers frames
    char type = 'S';                 // 'S' submission, 'C' completion, 'E' submission error
    std::uint64_t id = 0;            // the URB's id, shared by its S and C
    std::uint8_t xfer = bulk;
    std::uint8_t ep = 0;             // endpoint address, direction bit included
    std::uint8_t device = 0;
    std::uint16_t bus = 0;
    bool has_setup = false;          // `setup` holds a control transfer's setup packet
    std::array<std::uint8_t, 8> setup{};
    std::int64_t ts_sec = 0;
    std::int32_t ts_usec = 0;
    std::int32_t status = 0;         // 0 or a negative errno (C, E); -EINPROGRESS in an S
    std::uint32_t urb_len = 0;       // buffer length (S), actual length (C)
    std::uint32_t data_len = 0;      // bytes of data the kernel put in the record
    std::uint32_t xfer_flags = 0;    // the URB's transfer flags (link type 220 only)
    std::vector<std::uint8_t> data;  // the data captured (fewer than data_len if the snap length cut it)

    bool in() const { return (ep & 0x80) != 0; }
    // "S bulk 0x81 len=64 status=0 bus=1 dev=2"
    std::string text() const;
};

struct capture {
    int link_type = link_mmapped;
    std::vector<record> records;
};

// The longest URB buffer a recording may show: usbfs's default memory
// limit for all of a program's URBs at once (usbfs_memory_mb=16).
constexpr std::uint32_t max_urb_len = 16U << 20;
// The largest capture read whole into memory.
constexpr std::uint64_t max_capture_bytes = 1ULL << 30;

// What is wrong with one record of a recording, or "" if nothing: a URB
// type other than S, C and E, a transfer type, endpoint or device number
// out of range, a status other than 0 or a negative errno, a length past
// max_urb_len, or more data than its length.
std::string check(const record &r);

// Parses one record as libpcap delivered it (already in this host's byte
// order); false if it is too short for its link type.
bool parse(const std::uint8_t *bytes, std::size_t caplen, int link_type, record &out);

// Reads a pcap or pcapng file (a regular file of at most max_capture_bytes);
// false with `error` set, naming the file, if it cannot be read or is not a
// usbmon capture. The records are not checked (see `check`).
bool read(const std::string &path, capture &out, std::string &error);

// Writes records as a pcap file of link type 220, whole (a failed write
// leaves `path` untouched) and with mode 0600: it may hold frames.
bool write(const std::string &path, const std::vector<record> &records, std::string &error);
// The same pcap file's bytes, in `out`.
bool encode(const std::vector<record> &records, std::string &out, std::string &error);

// True if `r` may carry the bytes of a frame: a completion of a bulk IN
// transfer on the device's frame endpoint.
bool holds_frame_data(const record &r, const emu::wire_facts &facts = emu::device_wire_facts);

// Copies the records of one device (bus and device number) from `in` to `out`
// unchanged (but for `blank_frames`: the frames' bytes zeroed, as
// frame_bytes_to_keep (usbmon_session.h) says), in the input's link type; `kept` and `total`
// count records. `out` is created with mode 0600, whatever the umask: it
// holds the frames. It is written under a temporary name in its folder and
// renamed when complete, so a failed run leaves any earlier `out` as it
// was; an `out` that is `in` (the same file, through a link or not) is
// refused before anything is opened for writing.
bool filter(const std::string &in, const std::string &out, int bus, int device, std::size_t &kept,
            std::size_t &total, std::string &error, bool blank_frames = false,
            const emu::wire_facts &facts = emu::device_wire_facts);

// True if `a` and `b` are the same file (device and inode, links
// followed); false if either does not exist.
bool same_file(const std::string &a, const std::string &b);

// The errno name of a usbmon status ("-EPIPE", "0").
std::string status_name(std::int32_t status);

}  // namespace usbmon
