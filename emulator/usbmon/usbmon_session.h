// A usbmon session: the records of a capture (usbmon_capture.h, the record
// layer) read as the URBs of one device, and those URBs as its program's
// transfers. It is the one reading of a capture: the replay, the filter's
// --vendor and --blank-frames, the model check, the fuzz target and the
// tests' checker all take what `read_session` gives, and every pairing of a
// URB's records is `pair_by_id`'s.
//
// Input: usbmon records in capture order, unchecked (see usbmon::check), and
// what the device's side says of the device (emu::wire_facts: its vendor,
// its endpoints, its frame header); the reader keeps no copy of those.
// Output:
// - the device chosen, by one rule (see `choose`);
// - its URBs in the order of their submissions: each submission ('S') paired
//   with the record that ends it by usbmon's URB id (`pair_by_id`): a
//   completion ('C'), or a submission error ('E', which the kernel writes
//   after the URB's 'S' when the host controller refuses it). An end with
//   no open submission (its URB submitted before the capture began) is a
//   URB of its own, without a submission;
// - per URB: endpoint (direction bit included), transfer type, the setup
//   packet decoded (a control URB), status, buffer length and actual
//   length, OUT data (with the submission) and IN data (with the
//   completion), times, and the number of its program's transfer: libusb
//   splits a long bulk read into URBs submitted back to back, each but the
//   last with URB_SHORT_NOT_OK; those share one transfer number (not after
//   a piece the host controller refused: libusb submits no more of it);
// - the program's transfers on an endpoint (`transfers`): each one's URBs,
//   how it ended and the data it brought, each URB's at its place;
// - the records in capture order, each as the submission or end of a URB
//   (`events`), for what needs the interleaving;
// - where the device went away: the first URB that ended with -ESHUTDOWN
//   or -ENODEV.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "usbmon_capture.h"
#include "wire_facts.h"

namespace usbmon {

// The one pairing of records by usbmon's URB id: for each record, the
// index in `records` of the submission ('S') it ends, `no_submission` for a
// submission and for an end whose URB was submitted before the capture
// began. Every record other than an 'S' is an end ('C', 'E', or a type
// `check` refuses). An id is a URB's on one device (bus and device number
// go with it); the kernel reuses an id once its URB is freed: an end
// belongs to the latest submission of its id still open, and closes it.
constexpr std::size_t no_submission = std::numeric_limits<std::size_t>::max();
std::vector<std::size_t> pair_by_id(const std::vector<record> &records);

// A control transfer's setup packet, its fields decoded (little-endian).
struct setup_packet {
    std::uint8_t request_type = 0;   // bmRequestType
    std::uint8_t request = 0;        // bRequest
    std::uint16_t value = 0;         // wValue
    std::uint16_t index = 0;         // wIndex
    std::uint16_t length = 0;        // wLength
};
setup_packet decode_setup(const std::array<std::uint8_t, 8> &s);

// What a control URB asks, as far as a session cares.
enum class request {
    none,                // not a control URB, or no setup packet
    set_configuration,   // standard, to the device, SET_CONFIGURATION (value: the configuration)
    clear_halt,          // standard, to an endpoint, CLEAR_FEATURE(ENDPOINT_HALT) (index: the endpoint)
    get_descriptor,      // standard, from the device, GET_DESCRIPTOR (value: type << 8 | index)
    other_standard,      // another standard request
    class_or_vendor,     // a class or vendor request
};
request kind_of(const setup_packet &s);

// One URB of the device: its submission and how it ended.
struct urb {
    bool submitted = false;   // `s` holds its 'S' (false: only its end is in the capture)
    bool ended = false;       // `e` holds its 'C' or 'E' (false: still under way when the capture stopped)
    record s;
    record e;
    int transfer = -1;        // its program's transfer, numbered per endpoint from 0 (-1: not submitted here)
    setup_packet setup;       // decoded from the submission's setup packet
    request what = request::none;

    const record &first() const { return submitted ? s : e; }
    std::uint8_t ep() const { return first().ep; }     // direction bit included
    std::uint8_t xfer() const { return first().xfer; }
    bool in() const { return (ep() & 0x80) != 0; }
    bool refused() const { return ended && e.type == 'E'; }
    std::int32_t status() const { return ended ? e.status : -EINPROGRESS; }   // while under way
    std::uint32_t length() const { return s.urb_len; }                // the buffer (0 if not submitted here)
    std::uint32_t actual() const { return ended && e.type == 'C' ? e.urb_len : 0; }
    // The device gone from under it: ended with -ESHUTDOWN or -ENODEV.
    bool gone() const;
    std::int64_t submit_ns() const;   // CLOCK_REALTIME, as usbmon stamps its records
    std::int64_t end_ns() const;
    // OUT: the bytes submitted; IN: the bytes delivered, zeros for those a
    // short snap length cut off (the actual length whole).
    std::vector<std::uint8_t> data() const;
};

// A record of the device in capture order: the submission or the end of urbs[urb].
struct event {
    std::size_t urb = 0;
    bool end = false;
};

// Which device a session reads.
struct choice {
    int bus = 0;      // 0: any bus
    int device = 0;   // 0: chosen by the rule
    int vendor = emu::device_wire_facts.vendor;   // -1: no vendor step
};

// How the device was chosen.
enum class chosen_by { none, given, vendor, command_traffic, bulk_traffic, any_traffic };

struct session {
    int bus = -1, device = -1;     // -1: no device
    chosen_by how = chosen_by::none;
    std::vector<urb> urbs;         // in the order of their submissions
    std::vector<event> events;     // every record of the device, in capture order
    std::size_t others = 0;        // records of other devices (or buses)
    std::size_t gone = std::numeric_limits<std::size_t>::max();   // the event where the device went
    bool unplugged() const { return gone != std::numeric_limits<std::size_t>::max(); }
};

// The rule, on the records `want.bus` allows: the device given
// (`want.device`); else the first device whose device descriptor of
// `want.vendor` the capture shows being read (a GET_DESCRIPTOR(DEVICE)
// completed with it, at an address other than 0, where every device is
// before SET_ADDRESS); else the first device with bulk traffic on the
// device's command endpoint (`facts.command_ep`); else the first with any bulk
// traffic (a root hub has none); else the first device other than a root hub
// (device 1) with any traffic. Bus numbers start at 1: a record of bus 0
// names no device, so that 0 can mean "any bus". False if no device fits.
bool choose(const std::vector<record> &records, const choice &want, int &bus, int &device, chosen_by &how,
            const emu::wire_facts &facts = emu::device_wire_facts);

// The rule's vendor step alone: the first device (on `want_bus`, 0: any)
// whose device descriptor of `vendor` the capture shows being read.
bool find_vendor(const std::vector<record> &records, int want_bus, int vendor, int &bus, int &device);

session read_session(const std::vector<record> &records, const choice &want = {},
                     const emu::wire_facts &facts = emu::device_wire_facts);
// The session of exactly the device `bus`, `device` (no rule): every record
// of it is one of its events, in the order of `records`.
session session_of(const std::vector<record> &records, int bus, int device);

// One transfer of the program on a bulk endpoint: the URBs of one transfer
// number, submitted back to back.
struct transfer {
    std::uint8_t ep = 0;
    int number = -1;                 // urb::transfer
    std::vector<std::size_t> urbs;   // its URBs in session::urbs, in the order of their submissions
    bool refused = false;            // its first URB was refused ('E'): nothing went
    bool ended = false;              // every URB of it ended (not a refused one)
    std::size_t urbs_ended = 0;
    // The status of the first of its URBs that failed, else 0: the rest of
    // a split transfer cancelled (-ECONNRESET) after a short or failed piece
    // says nothing more.
    std::int32_t status = 0;
    std::vector<std::uint8_t> data;  // IN bytes delivered, each URB's at its place in the buffer
    std::uint32_t received = 0;      // IN bytes delivered, over all its URBs
    std::int64_t end_ns = 0;         // its last end (CLOCK_REALTIME); 0 while none
};
// The program's transfers on the bulk endpoint `ep` (direction bit
// included), in the order of their submissions; URBs without a submission
// in the session are left out.
std::vector<transfer> transfers(const session &s, std::uint8_t ep);

// What a copy with the frames blanked keeps of one record's data.
struct frame_bytes_kept {
    bool frame = false;        // a completion on the frame endpoint: its data is zeroed but for what follows
    bool magic = false;        // the frame magic, its first bytes
    std::uint8_t fields = 0;   // bits 0 to 3: the counter's 4 bytes; bit 4: the type
};

// What blanking keeps of each event of `s`, a session of one device's
// records (`session_of`: one event per record, in their order): what a
// replay needs to give the same console and exit status, and no more of
// the picture. Every length and status stays; of the frame endpoint's
// data, only what the tool decides by and prints, in the reads of a header
// search (those that asked for `facts.search_read_len` bytes): the magic
// of a read that is a frame header (`facts.header_len` bytes or more that
// begin with it: the tool's search ends there), and the 5 bytes of the
// counter and the type that the tool prints of its header buffer once the
// search ends. Each of those holds, then, what the last read that reached
// it brought (a shorter read leaves the bytes beyond it as an earlier one
// left them): that read keeps it, no other. A search ends at the next read
// submitted on the frame endpoint that is not one of its own (the body
// read). Everything else there is zeroed.
std::vector<frame_bytes_kept> frame_bytes_to_keep(const session &s,
                                                  const emu::wire_facts &facts = emu::device_wire_facts);

// Zeros the `n` data bytes of a frame endpoint's completion but those
// `keep` names.
void blank_frame_data(std::uint8_t *data, std::size_t n, const frame_bytes_kept &keep,
                      const emu::wire_facts &facts = emu::device_wire_facts);

// The part of `s` in [from_ns, to_ns]: the URBs submitted then, each ended
// only if its end came then too; ends of URBs submitted before are left out.
session within(const session &s, std::int64_t from_ns, std::int64_t to_ns);

// The time of a record in ns (CLOCK_REALTIME).
std::int64_t time_ns(const record &r);

}  // namespace usbmon
