// A usbmon session: the records of a capture (usbmon_capture.h, the record
// layer) read as the URBs of one device. It is the one reading of a capture:
// the replay, the filter's --vendor, the model check, the fuzz target and
// the tests' checker all take what `read_session` gives.
//
// Input: usbmon records in capture order, unchecked (see usbmon::check).
// Output:
// - the device chosen, by one rule (see `choose`);
// - its URBs in the order of their submissions: each submission ('S') paired
//   with the record that ends it by usbmon's URB id: a completion ('C'), or
//   a submission error ('E', which the kernel writes after the URB's 'S'
//   when the host controller refuses it). The kernel reuses an id once its
//   URB is freed: an end belongs to the latest submission of its id still
//   open. An end with no open submission (its URB submitted before the
//   capture began) is a URB of its own, without a submission;
// - per URB: endpoint (direction bit included), transfer type, the setup
//   packet decoded (a control URB), status, buffer length and actual
//   length, OUT data (with the submission) and IN data (with the
//   completion), times, and the number of its program's transfer: libusb
//   splits a long bulk read into URBs submitted back to back, each but the
//   last with URB_SHORT_NOT_OK; those share one transfer number;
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

namespace usbmon {

// The imaging device's vendor ID.
constexpr int imaging_vendor = 0x833C;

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
    int vendor = imaging_vendor;   // -1: no vendor step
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
// imaging device's command endpoint, 0x03; else the first with any bulk
// traffic (a root hub has none); else the first device other than a root hub
// (device 1) with any traffic. Bus numbers start at 1: a record of bus 0
// names no device, so that 0 can mean "any bus". False if no device fits.
bool choose(const std::vector<record> &records, const choice &want, int &bus, int &device, chosen_by &how);

// The rule's vendor step alone: the first device (on `want_bus`, 0: any)
// whose device descriptor of `vendor` the capture shows being read.
bool find_vendor(const std::vector<record> &records, int want_bus, int vendor, int &bus, int &device);

session read_session(const std::vector<record> &records, const choice &want = {});

// The part of `s` in [from_ns, to_ns]: the URBs submitted then, each ended
// only if its end came then too; ends of URBs submitted before are left out.
session within(const session &s, std::int64_t from_ns, std::int64_t to_ns);

// The time of a record in ns (CLOCK_REALTIME).
std::int64_t time_ns(const record &r);

}  // namespace usbmon
