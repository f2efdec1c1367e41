// The usbfs transport of the emulated devices: the device nodes umockdev
// fakes, and the kernel's rules for the usbdevfs ioctls a program issues on
// them. URBs (queued and ended as both transports do, urb_queue.h and
// urb_outcome.h: bulk packet semantics, halts, stalls, unplugging,
// transfers split into several URBs), discards after libusb's timeouts,
// claims of interface 0 by each open of the node, the FIFO that wakes
// libusb, the recording of every URB as usbmon shows it and the trace of
// what usbmon cannot show.
//
// This header is its state, shared by its parts: every URB from its
// submission until it is reaped (while it is under way, also in its
// device's urb_queue), each open of a device node, each device's node, and
// the test bed's devices, trace and recording (testbed::impl). Every
// member is guarded by testbed::impl::mu, which the ioctl handler, the
// waker and the test bed's calls take.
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
#include <string>
#include <thread>
#include <vector>

#include <umockdev.h>

#include "device_model.h"
#include "testbed.h"
#include "urb_queue.h"

namespace emu {

struct open_state;

// A URB from its submission until it is reaped (or killed): held by its
// device's `pending` until it completes, then by its open's `done`. While
// it is pending, its device's `queue` holds it too, under its `id`, with
// the program's buffer.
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
    int transfer = 0;                   // per-endpoint transfer number (the queue's)
    int filled = 0;                     // once completed: bytes delivered or taken
    int status = 0;
};

using urb_ptr = std::unique_ptr<urb_rec>;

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
    // The URBs under way (each under its urb_rec's id), the halts, the
    // transfer numbers, and whether the device is gone.
    urb_queue queue{urb_transfers::split_reads};
    std::deque<urb_ptr> pending;        // submitted, not yet completed
    std::size_t reapable = 0;           // URBs in every open's `done`
    std::map<UMockdevIoctlClient *, std::unique_ptr<open_state>> opens;
    int opens_seen = 0;
    open_state *claimant = nullptr;     // the open that holds interface 0
    int busnum = 1;
    int devnum = 2;
    std::string description;            // as umockdev-record would write it
};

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
