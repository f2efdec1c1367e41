// The usbfs transport of the emulated devices: the device nodes umockdev
// fakes, and the kernel's rules for the usbdevfs ioctls a program issues on
// them. URBs (each ends by the rule both transports share, urb_outcome.h:
// bulk packet semantics, halts, stalls, unplugging), transfers split into
// several URBs, discards after libusb's timeouts, claims of interface 0 by
// each open of the node, the FIFO that wakes libusb, the recording of every
// URB as usbmon shows it and the trace of what usbmon cannot show.
//
// This header is its state, shared by its parts: every URB from its
// submission until it is reaped, each open of a device node, each device's
// node and endpoints, and the test bed's devices, trace and recording
// (testbed::impl). Every member is guarded by testbed::impl::mu, which the
// ioctl handler, the waker and the test bed's calls take.
//
// The parts: the URB engine (urb_engine.h: completing URBs, the waker, the
// FIFO that wakes libusb), the usbmon writer (urb_records.h), the ioctl
// dispatch (ioctls.h), and the test bed itself (testbed.cpp; a node's
// description and the recording's folder are emulator/recording/'s).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <umockdev.h>

#include "device_model.h"
#include "testbed.h"

namespace emu {

struct open_state;

// A URB from its submission until it is reaped (or killed): held by its
// device's `pending` until it completes, then by its open's `done`.
struct urb_rec {
    urb_rec() = default;
    urb_rec(const urb_rec &) = delete;
    urb_rec &operator=(const urb_rec &) = delete;
    ~urb_rec() {
        if (urb != nullptr) g_object_unref(urb);
        if (buf != nullptr) g_object_unref(buf);
    }

    open_state *owner = nullptr;        // the open of the node that submitted it
    std::uint64_t id = 0;               // its id in the recording
    UMockdevIoctlData *urb = nullptr;   // the client's usbdevfs_urb
    UMockdevIoctlData *buf = nullptr;   // its buffer
    gulong addr = 0;                    // the client's address of the urb
    std::uint8_t ep = 0;
    bool in = false;
    int len = 0;
    unsigned flags = 0;
    int transfer = 0;                   // per-endpoint transfer number
    int transfer_id = 0;                // unique over the device, shared by split URBs
    urb_plan plan;                      // what the device does with it
    std::int64_t ready_at = 0;
    int filled = 0;
    int status = 0;
    bool done = false;
};

using urb_ptr = std::unique_ptr<urb_rec>;

// The first URB of a transfer libusb splits into several, as its later
// pieces take after it (the URB itself may be reaped before they come).
struct split_start {
    const open_state *owner = nullptr;
    int transfer = 0;
    int transfer_id = 0;
    fault what = fault::none;
    int length = 0;
};

// One open of a device node (a connection of umockdev's preload).
struct open_state {
    UMockdevIoctlClient *client = nullptr;
    int number = 0;                     // which open of the node, from 0
    std::deque<urb_ptr> done;           // completed, waiting to be reaped
};

struct device_state {
    testbed::impl *bed = nullptr;
    int index = 0;
    std::unique_ptr<device_model> model;
    std::string node;     // /dev/bus/usb/BBB/DDD
    std::string sysfs;
    UMockdevIoctlBase *handler = nullptr;
    int fifo = -1;
    bool wake_set = false;

    int config = 1;
    bool gone = false;
    std::set<std::uint8_t> halted;
    std::deque<urb_ptr> pending;        // submitted, not yet completed
    std::size_t reapable = 0;           // URBs in every open's `done`
    std::map<UMockdevIoctlClient *, std::unique_ptr<open_state>> opens;
    int opens_seen = 0;
    open_state *claimant = nullptr;     // the open that holds interface 0
    std::map<std::uint8_t, int> transfers;
    std::map<std::uint8_t, split_start> open_split;   // ep -> a transfer still being submitted
    int transfers_all = 0;
    int next_transfer_id = 0;
    int busnum = 1;
    int devnum = 2;
    std::string description;            // as umockdev-record would write it
};

// The URBs pending on `d` at this moment, for a walk that completes some.
inline std::vector<urb_rec *> pending_now(const device_state &d) {
    std::vector<urb_rec *> out;
    for (const urb_ptr &u : d.pending) out.push_back(u.get());
    return out;
}

struct testbed::impl {
    UMockdevTestbed *tb = nullptr;
    std::string root;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<device_state>> devices;
    std::vector<wire_event> log;
    std::thread waker;
    bool stopping = false;
    std::vector<usbmon::record> capture;   // every device's URBs, as usbmon shows them
    std::uint64_t urbs_seen = 0;
    std::int64_t clock_offset_ns = 0;      // the records' clock minus CLOCK_MONOTONIC (see recording)

    void record(wire_event e) {
        e.t_ns = now_ns();
        e.records = capture.size();
        log.push_back(std::move(e));
    }
    void pump(device_state &d);
    void update_wake(device_state &d);
    void unplug(device_state &d);
    void wake_loop();
};

}  // namespace emu
