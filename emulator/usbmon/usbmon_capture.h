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

// The imaging device's frames, as they pass on the wire: completions of
// bulk IN transfers on endpoint 0x81, a header (the magic, then the
// counter and the type) in its own read, the body's bytes in the others.
constexpr std::uint8_t frame_endpoint = 0x81;
constexpr std::uint8_t frame_magic[4] = {0x1B, 0xB1, 0xB1, 0x1B};
constexpr std::size_t frame_header_len = 28;
constexpr std::size_t frame_cnt_offset = 4;        // the counter, 4 bytes
constexpr std::size_t frame_type_offset = 12;      // the type, 1 byte
constexpr std::size_t frame_search_read_len = 64;  // the reads that look for a header

// True if `r` may carry the bytes of a frame (a completion on 0x81).
bool holds_frame_data(const record &r);

// What a copy with the frames blanked keeps of one record's data.
struct frame_bytes_kept {
    bool frame = false;        // a completion on the frame endpoint: its data is zeroed but for what follows
    bool magic = false;        // the frame magic, its first 4 bytes
    std::uint8_t fields = 0;   // bits 0 to 3: the counter's 4 bytes; bit 4: the type
};

// What blanking keeps of each of one device's records (in the order they
// were captured): what a replay needs to give the same console and exit
// status, and no more of the picture. Every length and status stays; of
// the frame endpoint's data, only what the tool decides by and prints, in
// the reads of a header search (those whose submission asked for
// frame_search_read_len bytes): the magic of a read that is a frame header
// (frame_header_len bytes or more that begin with it: the tool's search
// ends there), and the 5 bytes of the counter and the type that the tool
// prints of its header buffer once the search ends. Each of those holds,
// then, what the last read that reached it brought (a shorter read leaves
// the bytes beyond it as an earlier one left them): that read keeps it,
// no other. A search ends at the next read on the frame endpoint that is
// not one of its own (the body read). Everything else there is zeroed.
std::vector<frame_bytes_kept> frame_bytes_to_keep(const std::vector<record> &records);

// Zeros the `n` data bytes of a frame endpoint's completion but those
// `keep` names.
void blank_frame_data(std::uint8_t *data, std::size_t n, const frame_bytes_kept &keep);

// Copies the records of one device (bus and device number) from `in` to `out`
// unchanged (but for `blank_frames`: the frames' bytes zeroed, as
// frame_bytes_to_keep says), in the input's link type; `kept` and `total`
// count records. `out` is created with mode 0600, whatever the umask: it
// holds the frames. It is written under a temporary name in its folder and
// renamed when complete, so a failed run leaves any earlier `out` as it
// was; an `out` that is `in` (the same file, through a link or not) is
// refused before anything is opened for writing.
bool filter(const std::string &in, const std::string &out, int bus, int device, std::size_t &kept,
            std::size_t &total, std::string &error, bool blank_frames = false);

// True if `a` and `b` are the same file (device and inode, links
// followed); false if either does not exist.
bool same_file(const std::string &a, const std::string &b);

// The errno name of a usbmon status ("-EPIPE", "0").
std::string status_name(std::int32_t status);

}  // namespace usbmon
