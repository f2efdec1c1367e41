// The bulk URBs of one device from their submission until they end: one
// queue for both transports (emulator/usbfs/, usbip.cpp) around the rule of
// how an URB ends (urb_outcome.h). It keeps the URBs in their submission
// order, the halted endpoints, the transfer numbers the device model is
// told, the times the outcomes are due, and the pump that ends every URB
// whose turn has come. A transport only translates its protocol: a
// submission in (`submit`), each end out (the pump's `ended`), and its own
// discards, unlinks and halt requests (`remove`, `halt`, `clear_halt`).
//
// The rules it keeps:
//  - the URBs of one endpoint end in their submission order: one that waits
//    (not due, hung, or wanting more data than the device has sent) holds
//    back the endpoint's later ones, while the other endpoints go on;
//  - an URB's outcome is due its plan's `delay_ms` after its submission; a
//    hang is never due (nothing wakes for it: only its discard or unlink
//    ends it); once due, an URB waits only for data, which a submission or a
//    reap brings, never for a time;
//  - transfers are numbered per endpoint and over all endpoints (urb_info).
//    With `urb_transfers::split_reads` (usbfs), a read libusb splits into
//    several URBs (each piece but the last flagged SHORT_NOT_OK, each but
//    the first BULK_CONTINUATION) is one transfer: its pieces share its
//    number and, unless the model plans one of their own, its fault; it
//    waits until its last piece is submitted, as a host controller is slower
//    than the submitting program; when a piece fails, the transfer's pieces
//    still queued end with -ECONNRESET, as the kernel's usbfs cancels them;
//  - a stall halts its endpoint until the transport clears the halt;
//  - an unplug stops the pump at the URB that unplugs, which the transport
//    carries out (`unplug`): the device is gone, nothing ends by the rule any
//    more, and what is still queued stays until the transport removes it.
//
// Pure: no clock (the transport gives the times), no transport, no lock
// (the transport's lock guards it, as it guards the device model).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "device_model.h"

namespace emu {

// How a transport's URBs make transfers.
enum class urb_transfers {
    per_urb,       // every URB is a transfer of its own (USB/IP: the kernel's usbfs split the reads)
    split_reads,   // a read libusb split into URBs is one transfer (usbfs)
};

// A bulk URB the transport accepted, as it hands it to the queue.
struct urb_request {
    std::uint64_t key = 0;         // the transport's name for it, unique while it is queued
    int source = 0;                // which of the transport's clients submitted it (usbfs: the open)
    std::uint8_t ep = 0;           // endpoint address, direction bit included
    int len = 0;                   // buffer length
    unsigned flags = 0;            // as the device model is told them (urb_info::flags)
    bool short_not_ok = false;     // flagged SHORT_NOT_OK (it matters for IN only)
    bool continuation = false;     // flagged BULK_CONTINUATION (usbfs)
    // The buffer: the transport's own `len` bytes at `buf` (usbfs: the
    // program's memory; nullptr for none), or, with `grows`, `data` here:
    // the OUT data, or the IN data growing as it comes (USB/IP: a read
    // takes memory only as its data comes).
    std::uint8_t *buf = nullptr;
    bool grows = false;
    bytes data;
    std::int64_t t_ns = 0;         // submission time (CLOCK_MONOTONIC)
};

// A queued URB: the request, and what the queue made of it. The pump hands
// it to the transport when it ends.
struct queued_urb : urb_request {
    bool in = false;               // the endpoint's direction bit
    int filled = 0;                // bytes delivered (IN) or taken (OUT) so far
    int transfer = 0;              // per-endpoint transfer number, shared by the pieces of one
    int transfer_id = 0;           // unique over the device, shared by the pieces of one
    urb_plan plan;                 // what the device model does with it
    std::int64_t ready_at = 0;     // when its outcome is due; 0 once it is (or from the start)
};

class urb_queue {
public:
    // No time: what `next_due` says when no URB waits for one.
    static constexpr std::int64_t never = INT64_MAX;

    explicit urb_queue(urb_transfers transfers) : split_reads_(transfers == urb_transfers::split_reads) {}

    // Numbers `r`, asks the device model `m` what becomes of it and queues
    // it; the queued URB (valid until it ends or is removed).
    const queued_urb &submit(device_model &m, urb_request r);

    enum class pumped {
        ran,         // every URB that could end at this moment has ended
        unplugged,   // the device unplugs itself at an URB's turn (the transport calls `unplug`)
        stopped,     // `ended` said to stop
    };
    // `ended(u, status)`: `u` ended with `status` (0 or a negative errno;
    // u.filled bytes delivered or taken), already out of the queue; false
    // stops the pump there (the transport cannot answer any more).
    using ended_fn = std::function<bool(queued_urb &u, int status)>;
    // Ends every URB whose turn has come at `now` on the device model `m`,
    // in submission order per endpoint. Nothing once the device is gone.
    pumped pump(device_model &m, std::int64_t now, const ended_fn &ended);

    // The earliest time at which a queued URB's outcome becomes due, or
    // `never` (a hang is never due; nothing is once the device is gone).
    std::int64_t next_due() const;

    // A discard or an unlink: the URB of `key` out of the queue, as it
    // stands (nothing if none is queued).
    std::optional<queued_urb> remove(std::uint64_t key);
    // A client gone (usbfs: an open closed): its URBs out of the queue, in
    // their order, and the split read it was still submitting forgotten.
    std::vector<queued_urb> remove_source(int source);
    // Every URB out of the queue, in its order (usbfs: an unplug ends them all).
    std::vector<queued_urb> remove_all();
    bool empty() const { return pending_.empty(); }

    bool halted(std::uint8_t ep) const { return halted_.count(ep) != 0; }
    void halt(std::uint8_t ep) { halted_.insert(ep); }
    void clear_halt(std::uint8_t ep) { halted_.erase(ep); }
    // A configuration or an interface setting chosen: no endpoint is halted.
    void clear_halts() { halted_.clear(); }

    // The device is gone (an unplug at an URB's turn, or one from outside).
    bool gone() const { return gone_; }
    void unplug() { gone_ = true; }

private:
    // The first URB of a read split into several, as its later pieces take
    // after it (the URB itself may have ended before they come).
    struct split_start {
        int source = 0;
        int transfer = 0;
        int transfer_id = 0;
        fault what = fault::none;
        int length = 0;
    };

    bool split_reads_;
    std::list<queued_urb> pending_;            // in submission order over all endpoints
    std::set<std::uint8_t> halted_;
    std::map<std::uint8_t, int> transfers_;    // ep -> its next transfer number
    int transfers_all_ = 0;
    int next_transfer_id_ = 0;
    std::map<std::uint8_t, split_start> open_split_;   // ep -> a read still being submitted
    bool gone_ = false;
};

}  // namespace emu
