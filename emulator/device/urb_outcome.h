// How a bulk URB ends: one rule for both transports (emulator/usbfs/, usbip.cpp),
// so that a fault behaves the same over usbfs and over USB/IP.
//
// When it is an URB's turn on its endpoint (the URBs before it on the
// endpoint have ended), the URB queue both transports keep (urb_queue.h)
// describes it (`urb_turn`) and asks `decide_urb` what becomes of it under
// the device model's plan; `settle_urb` also carries out the part the
// device model takes (the packets it sends, the OUT data it takes, a
// recording's data). The transport then only puts the outcome in its own
// form: usbfs as the URB's status and actual length, reaped by the program
// (a failure cancels the rest of a split transfer, urb_queue.h);
// USB/IP as a RET_SUBMIT's status and actual length. An unplug is the
// transport's own: usbfs ends every URB with -ESHUTDOWN, USB/IP detaches
// its port and answers nothing more.
//
// The rule, in this order:
//  - not due yet (its plan's delay), or a hang: it waits, and the URBs after
//    it on its endpoint wait behind it;
//  - a `given` plan (a recording): it ends exactly as given, with at most
//    its buffer's length of data (IN) or taken (OUT);
//  - a halted endpoint: -EPIPE, nothing transferred (not for a continuation
//    piece of a split transfer, which goes on as its transfer goes);
//  - stall: -EPIPE, and the endpoint becomes halted;
//  - unplug: the device is gone;
//  - zero-length: ends at once with 0 bytes, nothing consumed; -EREMOTEIO for
//    an IN URB flagged SHORT_NOT_OK with a buffer of more than 0 bytes;
//  - else (also short data and babble, see bulk_rules.h): an OUT URB's data
//    is taken by the device; an IN URB is filled by the device's packets,
//    and waits while it wants more than the device has sent.
// Faults other than hang apply to the first URB of a split transfer only;
// its continuation pieces take babble and short data as bulk_rules.h says.
#pragma once

#include <cstdint>

#include "device_model.h"

namespace emu {

// An URB whose turn it is on its endpoint, as the transport knows it.
struct urb_turn {
    bool in = false;             // the endpoint's direction bit
    int len = 0;                 // the buffer's length
    bool short_not_ok = false;   // flagged SHORT_NOT_OK (it matters for IN only)
    bool continuation = false;   // a later piece of a transfer split into several URBs
    bool due = true;             // its plan's delay has passed
    bool halted = false;         // its endpoint is halted
};

enum class urb_step {
    wait,       // not now; the endpoint's later URBs wait behind it
    end,        // ends now with `status`, nothing transferred
    given,      // ends with `status` and `actual` bytes, the plan's own
    unplug,     // the device is gone
    take_out,   // the device takes the OUT data (take_out)
    take_in,    // the device's packets fill the IN buffer (take_in_packets)
};

struct urb_outcome {
    urb_step step = urb_step::wait;
    int status = 0;      // end, given: 0 or a negative errno
    int actual = 0;      // given: bytes delivered (IN) or taken (OUT)
    bool halt = false;   // the endpoint becomes halted
};

// The rule above: pure, it asks the device model nothing.
urb_outcome decide_urb(const urb_plan &plan, const urb_turn &t);

// What became of an URB once the device model had its say.
struct urb_end {
    enum kind { wait, unplug, done };
    kind what = wait;
    int status = 0;      // done: 0 or a negative errno
    bool halt = false;   // done: the endpoint becomes halted
};

// decide_urb, carried out on the device model `m` for the URB on `ep`:
// `filled` bytes of `buf` hold its IN data so far (`len` bytes the URB's
// buffer, nullptr for none) and hold what it has at the end (IN: delivered,
// OUT: taken). An IN URB that waits for packets keeps what it has.
urb_end settle_urb(device_model &m, std::uint8_t ep, const urb_plan &plan, const urb_turn &t, std::uint8_t *buf,
                   int &filled);

// The same with a buffer that holds the `filled` bytes and grows by the
// data that comes (IN), or holds the OUT data.
urb_end settle_urb(device_model &m, std::uint8_t ep, const urb_plan &plan, const urb_turn &t, bytes &buf,
                   int &filled);

}  // namespace emu
