// The usbfs transport of the emulated devices: the device nodes umockdev
// fakes, and the kernel's rules for the usbdevfs ioctls a program issues on
// them. URBs (each ends by the rule both transports share, urb_outcome.h:
// bulk packet semantics, halts, stalls, unplugging), transfers split into
// several URBs, discards after libusb's timeouts, claims of interface 0 by
// each open of the node, the FIFO that wakes libusb, the recording of every
// URB as usbmon shows it and the trace of what usbmon cannot show live
// here; what the device says is the device model's (device_model.h).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <umockdev.h>

#include "child.h"
#include "device_model.h"
#include "testbed.h"
#include "firmware.h"
#include "private_files.h"
#include "urb_outcome.h"

namespace emu {

namespace {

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

}  // namespace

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

namespace {

// The URBs pending on `d` at this moment, for a walk that completes some.
std::vector<urb_rec *> pending_now(const device_state &d) {
    std::vector<urb_rec *> out;
    for (const urb_ptr &u : d.pending) out.push_back(u.get());
    return out;
}

}  // namespace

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

namespace {

void fifo_fill(int fd) {
    char buf[4096];
    std::memset(buf, 'w', sizeof buf);
    while (write(fd, buf, sizeof buf) > 0) {
    }
    while (write(fd, buf, 1) > 0) {
    }
}

void fifo_drain(int fd) {
    char buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// The recording: a usbmon record of an URB's submission ('S') or completion
// ('C'), as the kernel's usbmon makes it: the completion's length is the
// actual length, IN data comes with the completion and OUT data with the
// submission.
usbmon::record &capture(testbed::impl &bed, const device_state &d, char type, std::uint8_t xfer, std::uint8_t ep,
                        std::uint64_t id) {
    usbmon::record r;
    const std::int64_t t = now_ns() + bed.clock_offset_ns;
    r.number = bed.capture.size() + 1;
    r.type = type;
    r.id = id;
    r.xfer = xfer;
    r.ep = ep;
    r.device = static_cast<std::uint8_t>(d.devnum);
    r.bus = static_cast<std::uint16_t>(d.busnum);
    r.ts_sec = t / 1000000000LL;
    r.ts_usec = static_cast<std::int32_t>(t % 1000000000LL / 1000);
    bed.capture.push_back(std::move(r));
    return bed.capture.back();
}

// A new URB id; it looks like the kernel's address of an URB, as usbmon gives it.
std::uint64_t next_urb_id(testbed::impl &bed) { return 0xFFFF888000000000ULL + 0x200 * ++bed.urbs_seen; }

// The kernel's URB flags for a usbfs URB.
std::uint32_t kernel_flags(const urb_rec &u) {
    std::uint32_t f = u.in ? 0x0200 : 0;   // URB_DIR_IN
    if ((u.flags & USBDEVFS_URB_SHORT_NOT_OK) != 0) f |= 0x0001;
    if ((u.flags & USBDEVFS_URB_ZERO_PACKET) != 0) f |= 0x0040;
    return f;
}

void capture_submit(testbed::impl &bed, const device_state &d, const urb_rec &u) {
    usbmon::record &r = capture(bed, d, 'S', usbmon::bulk, u.ep, u.id);
    r.status = -EINPROGRESS;
    r.urb_len = static_cast<std::uint32_t>(u.len);
    r.xfer_flags = kernel_flags(u);
    if (!u.in && u.buf != nullptr) {
        r.data.assign(u.buf->data, u.buf->data + u.len);
    }
    r.data_len = static_cast<std::uint32_t>(r.data.size());
}

void capture_complete(testbed::impl &bed, const device_state &d, const urb_rec &u) {
    usbmon::record &r = capture(bed, d, 'C', usbmon::bulk, u.ep, u.id);
    r.status = u.status;
    r.urb_len = static_cast<std::uint32_t>(u.filled);
    r.xfer_flags = kernel_flags(u);
    if (u.in && u.buf != nullptr && u.filled > 0) {
        r.data.assign(u.buf->data, u.buf->data + u.filled);
    }
    r.data_len = static_cast<std::uint32_t>(r.data.size());
}

// A standard request on endpoint 0 that went through (SET_CONFIGURATION,
// CLEAR_FEATURE(ENDPOINT_HALT)): the control transfer the kernel makes of
// the ioctl, without data.
void capture_control(testbed::impl &bed, const device_state &d, std::uint8_t request_type, std::uint8_t request,
                     std::uint16_t value, std::uint16_t index) {
    const std::uint64_t id = next_urb_id(bed);
    usbmon::record &s = capture(bed, d, 'S', usbmon::control, 0x00, id);
    s.status = -EINPROGRESS;
    s.has_setup = true;
    s.setup = {request_type, request, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
               static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), 0, 0};
    usbmon::record &c = capture(bed, d, 'C', usbmon::control, 0x00, id);
    c.status = 0;
}

void complete(testbed::impl &bed, device_state &d, urb_rec *u, int status) {
    u->done = true;
    u->status = status;
    auto *urb = reinterpret_cast<usbdevfs_urb *>(u->urb->data);
    urb->status = status;
    urb->actual_length = u->filled;
    capture_complete(bed, d, *u);
    const auto at = std::find_if(d.pending.begin(), d.pending.end(), [u](const urb_ptr &p) { return p.get() == u; });
    u->owner->done.push_back(std::move(*at));
    d.pending.erase(at);
    ++d.reapable;
}

// Completes a URB; when it failed (or ended short where that is not
// allowed), the rest of its transfer is cancelled with it, as the kernel
// does for a transfer libusb split into several URBs.
void finish_urb(testbed::impl &bed, device_state &d, urb_rec *u, int status) {
    complete(bed, d, u, status);
    if (status < 0) {
        for (urb_rec *v : pending_now(d)) {
            if (v->transfer_id == u->transfer_id && !v->done) {
                complete(bed, d, v, -ECONNRESET);
            }
        }
    }
}

}  // namespace

// Runs the device as far as it goes at this moment: completes every URB
// whose outcome is due, in submission order per endpoint.
void testbed::impl::pump(device_state &d) {
    const std::int64_t now = now_ns();
    std::set<std::uint8_t> blocked;
    for (urb_rec *u : pending_now(d)) {
        if (u->done || blocked.count(u->ep) != 0) {
            continue;
        }
        // A transfer split into several URBs waits until all are submitted,
        // as a real host controller is slower than the submitting program.
        auto split = d.open_split.find(u->ep);
        if (split != d.open_split.end() && split->second.transfer_id == u->transfer_id) {
            blocked.insert(u->ep);
            continue;
        }
        // How it ends is the rule both transports share (urb_outcome.h).
        urb_turn turn;
        turn.in = u->in;
        turn.len = u->len;
        turn.short_not_ok = (u->flags & USBDEVFS_URB_SHORT_NOT_OK) != 0;
        turn.continuation = (u->flags & USBDEVFS_URB_BULK_CONTINUATION) != 0;
        turn.due = u->ready_at <= now;
        turn.halted = d.halted.count(u->ep) != 0;
        if (turn.due) {
            // From now on it waits only for data, which a submission or a
            // reap brings, not for the waker (which would spin on a past time).
            u->ready_at = 0;
        }
        const urb_end end =
            settle_urb(*d.model, u->ep, u->plan, turn, u->buf != nullptr ? u->buf->data : nullptr, u->filled);
        if (end.what == urb_end::wait) {
            blocked.insert(u->ep);   // not due, hung, or waiting for data (partly filled)
            continue;
        }
        if (end.what == urb_end::unplug) {
            unplug(d);
            return;
        }
        if (end.halt) {
            d.halted.insert(u->ep);
        }
        finish_urb(*this, d, u, end.status);
    }
    update_wake(d);
}

void testbed::impl::update_wake(device_state &d) {
    const bool want = d.reapable > 0;
    if (want == d.wake_set || d.fifo < 0) {
        return;
    }
    if (want) {
        fifo_drain(d.fifo);
    } else {
        fifo_fill(d.fifo);
    }
    d.wake_set = want;
}

void testbed::impl::unplug(device_state &d) {
    if (d.gone) {
        return;
    }
    d.gone = true;
    for (urb_rec *u : pending_now(d)) {
        complete(*this, d, u, -ESHUTDOWN);
    }
    wire_event e;
    e.device = d.index;
    e.what = op::unplug;
    record(std::move(e));
    update_wake(d);
}

void testbed::impl::wake_loop() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
        std::int64_t next = INT64_MAX;
        for (auto &d : devices) {
            for (const urb_ptr &u : d->pending) {
                if (u->plan.what != fault::hang && u->ready_at > 0) {
                    next = std::min(next, u->ready_at);
                }
            }
        }
        if (next == INT64_MAX) {
            cv.wait(lock);
        } else {
            const std::int64_t wait = next - now_ns();
            if (wait > 0) {
                cv.wait_for(lock, std::chrono::nanoseconds(wait));
            }
        }
        for (auto &d : devices) {
            pump(*d);
        }
    }
}

// ------------------------------------------------------------ the ioctls

namespace {

// One ioctl being answered.
struct call {
    testbed::impl &bed;
    device_state &d;
    open_state &o;
    UMockdevIoctlClient *client;
    UMockdevIoctlData *arg;
    wire_event e;

    void finish(long res, int err) const { umockdev_ioctl_client_complete(client, res, err); }
    // Logs the call, then answers it: 0, or -1 with `err`.
    void answer(op what, int err) {
        e.what = what;
        e.status = err;
        bed.record(std::move(e));
        finish(err == 0 ? 0 : -1, err);
    }
};

// Reads the unsigned int an ioctl's argument points to.
bool arg_uint(const call &c, unsigned *out) {
    GError *error = nullptr;
    UMockdevIoctlData *v = umockdev_ioctl_data_resolve(c.arg, 0, sizeof(unsigned), &error);
    if (v == nullptr) {
        g_clear_error(&error);
        return false;
    }
    std::memcpy(out, v->data, sizeof(unsigned));
    g_object_unref(v);
    return true;
}

// What usbfs checks before an open uses interface 0 (for a URB or an
// endpoint's halt): an open that does not hold it claims it implicitly,
// which fails while another open holds it.
int use_interface(call &c) {
    if (c.d.claimant == nullptr) {
        c.d.claimant = &c.o;
    }
    return c.d.claimant == &c.o ? 0 : EBUSY;
}

void do_reap(call &c) {
    c.bed.pump(c.d);
    if (c.o.done.empty()) {
        c.finish(-1, c.d.gone ? ENODEV : EAGAIN);
        return;
    }
    const urb_ptr u = std::move(c.o.done.front());
    c.o.done.pop_front();
    --c.d.reapable;
    GError *error = nullptr;
    UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(c.arg, 0, sizeof(void *), &error);
    if (slot == nullptr) {
        g_clear_error(&error);
        c.finish(-1, EFAULT);
    } else {
        umockdev_ioctl_data_set_ptr(slot, 0, u->urb);
        c.finish(0, 0);
        g_object_unref(slot);
    }
    c.e.what = op::reap;
    c.e.ep = u->ep;
    c.e.length = u->filled;
    c.e.status = u->status;
    c.e.transfer = u->transfer;
    c.bed.record(std::move(c.e));
    c.bed.update_wake(c.d);
}

void do_capabilities(call &c) {
    GError *error = nullptr;
    UMockdevIoctlData *v = umockdev_ioctl_data_resolve(c.arg, 0, sizeof(std::uint32_t), &error);
    if (v == nullptr) {
        g_clear_error(&error);
        c.finish(-1, EFAULT);
        return;
    }
    std::uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                         USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    if (c.d.model->scatter_gather()) {
        caps |= USBDEVFS_CAP_BULK_SCATTER_GATHER;
    }
    std::memcpy(v->data, &caps, sizeof caps);
    c.finish(0, 0);
    g_object_unref(v);
}

void do_set_configuration(call &c) {
    unsigned v = 0;
    if (!arg_uint(c, &v)) {
        c.finish(-1, EFAULT);
        return;
    }
    c.e.value = static_cast<int>(v);
    // usbfs refuses while any open holds an interface of the configuration.
    int err = c.d.gone ? ENODEV : c.d.claimant != nullptr ? EBUSY : c.d.model->set_configuration(static_cast<int>(v));
    if (err == 0) {
        capture_control(c.bed, c.d, 0x00, 0x09, static_cast<std::uint16_t>(v), 0);   // SET_CONFIGURATION
        c.d.config = static_cast<int>(v);
        umockdev_testbed_set_attribute(c.bed.tb, c.d.sysfs.c_str(), "bConfigurationValue",
                                       (std::to_string(v) + "\n").c_str());
    }
    c.answer(op::set_config, err);
}

void do_claim(call &c) {
    unsigned v = 0;
    if (!arg_uint(c, &v)) {
        c.finish(-1, EFAULT);
        return;
    }
    c.e.value = static_cast<int>(v);
    const int err = c.d.gone ? ENODEV : v != 0 ? ENOENT : use_interface(c);
    c.answer(op::claim, err);
}

void do_release(call &c) {
    unsigned v = 0;
    if (!arg_uint(c, &v)) {
        c.finish(-1, EFAULT);
        return;
    }
    c.e.value = static_cast<int>(v);
    int err = c.d.gone ? ENODEV : v != 0 ? ENOENT : c.d.claimant != &c.o ? EINVAL : 0;
    if (err == 0) {
        c.d.claimant = nullptr;
    }
    c.answer(op::release, err);
}

// CLEAR_HALT and RESETEP.
void do_endpoint(call &c, op what) {
    unsigned v = 0;
    if (!arg_uint(c, &v)) {
        c.finish(-1, EFAULT);
        return;
    }
    const auto ep = static_cast<std::uint8_t>(v);
    c.e.value = static_cast<int>(v);
    c.e.ep = ep;
    const int err = c.d.gone ? ENODEV : !c.d.model->has_endpoint(ep) ? ENOENT : use_interface(c);
    if (err == 0 && what == op::clear_halt) {
        capture_control(c.bed, c.d, 0x02, 0x01, 0, ep);   // CLEAR_FEATURE(ENDPOINT_HALT)
        c.d.halted.erase(ep);
        c.d.model->halt_cleared(ep);
    }
    c.answer(what, err);
}

void do_clear_halt(call &c) { do_endpoint(c, op::clear_halt); }
void do_reset_ep(call &c) { do_endpoint(c, op::reset_ep); }

void do_submit(call &c) {
    device_state &d = c.d;
    GError *error = nullptr;
    UMockdevIoctlData *urb_data = umockdev_ioctl_data_resolve(c.arg, 0, sizeof(usbdevfs_urb), &error);
    if (urb_data == nullptr) {
        g_clear_error(&error);
        c.finish(-1, EFAULT);
        return;
    }
    auto *urb = reinterpret_cast<usbdevfs_urb *>(urb_data->data);
    const std::uint8_t ep = urb->endpoint;
    int refused = d.gone ? ENODEV
                  : (urb->type != USBDEVFS_URB_TYPE_BULK || !d.model->has_endpoint(ep) || urb->buffer_length < 0)
                      ? ENOENT
                      : 0;
    if (refused == 0) {
        refused = use_interface(c);
    }
    if (refused != 0) {
        c.e.ep = ep;
        c.e.length = urb->buffer_length;
        g_object_unref(urb_data);
        c.answer(op::refused, refused);
        return;
    }
    // The resolved URB and buffer are ours until the URB is reaped.
    auto u = std::make_unique<urb_rec>();
    u->owner = &c.o;
    u->id = next_urb_id(c.bed);
    u->urb = urb_data;
    u->addr = urb_data->client_addr;
    u->ep = ep;
    u->in = (ep & 0x80) != 0;
    u->len = urb->buffer_length;
    u->flags = urb->flags;
    if (u->len > 0) {
        UMockdevIoctlData *buf = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                             static_cast<gsize>(u->len), &error);
        if (buf == nullptr) {
            g_clear_error(&error);
            c.finish(-1, EFAULT);
            return;
        }
        u->buf = buf;
    }
    const bool continuation = (u->flags & USBDEVFS_URB_BULK_CONTINUATION) != 0;
    auto split = d.open_split.find(ep);
    const bool piece = continuation && split != d.open_split.end();
    urb_info info;
    info.ep = ep;
    info.length = u->len;
    info.flags = u->flags;
    info.continuation = piece;
    info.out = !u->in && u->buf != nullptr ? u->buf->data : nullptr;
    info.t_ns = now_ns();
    if (piece) {
        const split_start &first = split->second;
        u->transfer = first.transfer;
        u->transfer_id = first.transfer_id;
        info.transfer = first.transfer;
        info.nth_all = -1;
    } else {
        u->transfer = d.transfers[ep]++;
        u->transfer_id = d.next_transfer_id++;
        info.transfer = u->transfer;
        info.nth_all = d.transfers_all++;
    }
    u->plan = d.model->submitted(info);
    if (piece && !u->plan.given && u->plan.what == fault::none) {
        // The piece goes as its transfer's first URB was planned.
        u->plan.what = split->second.what;
        u->plan.length = split->second.length;
    }
    if (u->plan.delay_ms > 0) {
        u->ready_at = info.t_ns + static_cast<std::int64_t>(u->plan.delay_ms) * 1000000LL;
    }
    if ((u->flags & USBDEVFS_URB_SHORT_NOT_OK) != 0 && u->in) {
        if (!piece) d.open_split[ep] = {&c.o, u->transfer, u->transfer_id, u->plan.what, u->plan.length};
    } else {
        d.open_split.erase(ep);
    }

    capture_submit(c.bed, d, *u);
    d.pending.push_back(std::move(u));
    c.finish(0, 0);
    c.bed.pump(d);
    c.bed.cv.notify_all();
}

void do_discard(call &c) {
    device_state &d = c.d;
    if (d.gone) {
        c.answer(op::discard, ENODEV);
        return;
    }
    gulong addr = 0;
    std::memcpy(&addr, c.arg->data, std::min<std::size_t>(sizeof addr, static_cast<std::size_t>(c.arg->data_len)));
    auto it = std::find_if(d.pending.begin(), d.pending.end(),
                           [&](const urb_ptr &u) { return u->owner == &c.o && u->addr == addr; });
    if (it == d.pending.end()) {
        c.answer(op::discard, EINVAL);
        return;
    }
    urb_rec *u = it->get();
    c.e.what = op::discard;
    c.e.ep = u->ep;
    c.e.transfer = u->transfer;
    c.bed.record(std::move(c.e));
    complete(c.bed, d, u, -ENOENT);
    c.finish(0, 0);
    c.bed.update_wake(d);
}

struct ioctl_entry {
    gulong request;
    void (*handle)(call &);
};

// What libusb issues on a usbfs node; anything else (control transfers,
// resets, ...) the device does not do.
const ioctl_entry ioctl_table[] = {
    {USBDEVFS_REAPURBNDELAY, do_reap},   {USBDEVFS_REAPURB, do_reap},
    {USBDEVFS_GET_CAPABILITIES, do_capabilities}, {USBDEVFS_SETCONFIGURATION, do_set_configuration},
    {USBDEVFS_CLAIMINTERFACE, do_claim}, {USBDEVFS_RELEASEINTERFACE, do_release},
    {USBDEVFS_CLEAR_HALT, do_clear_halt}, {USBDEVFS_RESETEP, do_reset_ep},
    {USBDEVFS_SUBMITURB, do_submit},     {USBDEVFS_DISCARDURB, do_discard},
};

void closed(device_state &d, std::map<UMockdevIoctlClient *, std::unique_ptr<open_state>>::iterator it);

// Ends the opens whose socket umockdev found closed (it says so only through
// the client's "connected" property, and only once it has read the end of
// the socket: a close may be seen an ioctl late).
void sweep_closed(device_state &d) {
    for (auto it = d.opens.begin(); it != d.opens.end();) {
        auto next = std::next(it);
        if (umockdev_ioctl_client_get_connected(it->first) == FALSE) {
            closed(d, it);
        }
        it = next;
    }
}

open_state &open_of(device_state &d, UMockdevIoctlClient *client) {
    std::unique_ptr<open_state> &o = d.opens[client];
    if (!o) {
        o = std::make_unique<open_state>();
        o->client = client;
        o->number = d.opens_seen++;
        g_object_ref(client);   // so that a later open is never taken for this one
    }
    return *o;
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
    auto &d = *static_cast<device_state *>(user);
    testbed::impl &bed = *d.bed;
    std::lock_guard<std::mutex> lock(bed.mu);
    sweep_closed(d);
    open_state &o = open_of(d, client);
    call c{bed, d, o, client, umockdev_ioctl_client_get_arg(client), {}};
    c.e.device = d.index;
    c.e.open = o.number;
    const gulong request = umockdev_ioctl_client_get_request(client);
    for (const ioctl_entry &entry : ioctl_table) {
        if (entry.request == request) {
            entry.handle(c);
            return TRUE;
        }
    }
    c.e.value = static_cast<int>(request & 0xFF);
    c.answer(op::other, ENOTTY);
    return TRUE;
}

void on_connect(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
    auto &d = *static_cast<device_state *>(user);
    std::lock_guard<std::mutex> lock(d.bed->mu);
    sweep_closed(d);
    wire_event e;
    e.device = d.index;
    e.open = open_of(d, client).number;
    e.what = op::open;
    d.bed->record(std::move(e));
}

// The close of an open: as the kernel does, its URBs are killed and its
// claim released.
void closed(device_state &d, std::map<UMockdevIoctlClient *, std::unique_ptr<open_state>>::iterator it) {
    open_state *o = it->second.get();
    // Its URBs, pending or not yet reaped, go with it, and so do the
    // transfers it was still submitting.
    auto ours = [o](const urb_rec *u) { return u->owner == o; };
    std::erase_if(d.open_split, [o](const auto &s) { return s.second.owner == o; });
    for (const urb_ptr &u : d.pending) {
        if (ours(u.get())) {
            // Killed, as the kernel does it on a close.
            u->status = -ENOENT;
            capture_complete(*d.bed, d, *u);
        }
    }
    std::erase_if(d.pending, [&](const urb_ptr &u) { return ours(u.get()); });
    d.reapable -= o->done.size();
    o->done.clear();
    if (d.claimant == o) {
        d.claimant = nullptr;
    }
    wire_event e;
    e.device = d.index;
    e.open = o->number;
    e.what = op::close;
    d.bed->record(std::move(e));
    g_object_unref(it->first);
    d.opens.erase(it);
    d.bed->update_wake(d);
}

// A device as umockdev-record describes it: its sysfs path below /sys (P:),
// its node below /dev (N:), udev properties (E:), attributes (A:) and the
// binary descriptors (H:).
std::string description_text(const std::string &sysfs, const gchar *const *props, const gchar *const *attrs,
                             const bytes &desc) {
    std::map<std::string, std::string> e, a;   // sorted by name, as umockdev-record writes them
    for (const gchar *const *p = props; *p != nullptr; p += 2) e[p[0]] = p[1];
    for (const gchar *const *p = attrs; *p != nullptr; p += 2) {
        std::string v = p[1];
        if (!v.empty() && v.back() == '\n') v.replace(v.size() - 1, 1, "\\n");   // escaped, as umockdev-record does
        a[p[0]] = v;
    }
    e["SUBSYSTEM"] = "usb";
    std::string out = "P: " + sysfs.substr(std::strlen("/sys")) + "\n";
    out += "N: " + e["DEVNAME"].substr(std::strlen("/dev/")) + "\n";
    for (const auto &[k, v] : e) out += "E: " + k + "=" + v + "\n";
    for (const auto &[k, v] : a) out += "A: " + k + "=" + v + "\n";
    out += "H: descriptors=";
    for (std::uint8_t b : desc) {
        char h[4];
        std::snprintf(h, sizeof h, "%02X", b);
        out += h;
    }
    return out + "\n";
}

std::uint16_t le16(const bytes &b, std::size_t at) {
    return at + 1 < b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

}  // namespace

// ------------------------------------------------------------ the test bed

testbed::testbed() : p_(std::make_unique<impl>()) {
    // umockdev's sockets live in TMPDIR; their paths must stay short.
    const char *tmp = g_getenv("TMPDIR");
    if (tmp != nullptr && std::strlen(tmp) > 40) {
        g_setenv("TMPDIR", "/tmp", TRUE);
    }
    // The records' clock: CLOCK_REALTIME as it stands now, run on by
    // CLOCK_MONOTONIC, in whole microseconds (see recording).
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    const std::int64_t real_ns = static_cast<std::int64_t>(real.tv_sec) * 1000000000LL + real.tv_nsec;
    p_->clock_offset_ns = (real_ns - now_ns()) / 1000 * 1000;
    p_->tb = umockdev_testbed_new();
    gchar *root = umockdev_testbed_get_root_dir(p_->tb);
    p_->root = root;
    g_free(root);
    p_->waker = std::thread([this] { p_->wake_loop(); });
}

testbed::~testbed() {
    {
        std::lock_guard<std::mutex> lock(p_->mu);
        p_->stopping = true;
    }
    p_->cv.notify_all();
    p_->waker.join();
    for (auto &d : p_->devices) {
        GError *error = nullptr;
        umockdev_testbed_detach_ioctl(p_->tb, d->node.c_str(), &error);
        g_clear_error(&error);
        d->pending.clear();
        for (auto &o : d->opens) {
            o.second->done.clear();
            g_object_unref(o.first);
        }
        if (d->fifo >= 0) close(d->fifo);
        g_object_unref(d->handler);
    }
    g_object_unref(p_->tb);   // removes the test bed's folder
}

int testbed::add(const device_spec &spec) {
    node_options node;
    node.unopenable = spec.unopenable;
    node.deny_access = spec.deny_access;
    return add(make_firmware(spec), node);
}

int testbed::add(std::unique_ptr<device_model> model, const node_options &opt) {
    auto d = std::make_unique<device_state>();
    device_state &dev = *d;
    dev.bed = p_.get();
    dev.model = std::move(model);
    {
        std::lock_guard<std::mutex> lock(p_->mu);
        dev.index = static_cast<int>(p_->devices.size());
    }
    const bytes desc = dev.model->descriptors();
    const std::uint16_t vendor = le16(desc, 8), product = le16(desc, 10);
    const int nconf = desc.size() > 17 ? desc[17] : 1;
    const int busnum = opt.busnum;
    const int devnum = opt.devnum > 0 ? opt.devnum : dev.index + 2;   // 1 would be the root hub
    char node[64], busstr[16], devstr[16], sysname[24], vid[16], pid[16], prod[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", busnum, devnum);
    std::snprintf(busstr, sizeof busstr, "%03d", busnum);
    std::snprintf(devstr, sizeof devstr, "%03d", devnum);
    std::snprintf(sysname, sizeof sysname, "%d-%d", busnum, devnum);
    std::snprintf(vid, sizeof vid, "%04x", vendor);
    std::snprintf(pid, sizeof pid, "%04x", product);
    std::snprintf(prod, sizeof prod, "%x/%x/100", vendor, product);
    dev.node = node;

    // The handler goes on the node before the device exists, so that every
    // open of it reaches this device.
    dev.handler = umockdev_ioctl_base_new();
    g_signal_connect(dev.handler, "handle-ioctl", G_CALLBACK(on_ioctl), &dev);
    g_signal_connect(dev.handler, "client-connected", G_CALLBACK(on_connect), &dev);
    // A device that cannot be set up ends the set-up: a program would
    // otherwise meet a node that is not the device.
    bool attached = false;
    auto fail = [&](const std::string &why) {
        if (attached) {
            GError *ignored = nullptr;
            umockdev_testbed_detach_ioctl(p_->tb, node, &ignored);
            g_clear_error(&ignored);
        }
        if (dev.fifo >= 0) close(dev.fifo);
        g_object_unref(dev.handler);
        throw std::runtime_error(std::string("emulator: cannot add the device at ") + node + ": " + why);
    };
    GError *error = nullptr;
    if (!umockdev_testbed_attach_ioctl(p_->tb, node, dev.handler, &error)) {
        const std::string why = std::string("attaching to its node: ") + (error != nullptr ? error->message : "?");
        g_clear_error(&error);
        fail(why);
    }
    attached = true;

    // sysfs values end with a newline, as the kernel writes them.
    const std::string busnum_a = std::to_string(busnum) + "\n", devnum_a = std::to_string(devnum) + "\n";
    const std::string nconf_a = std::to_string(nconf) + "\n", vid_a = std::string(vid) + "\n",
                      pid_a = std::string(pid) + "\n";
    const gchar *attrs[] = {"busnum", busnum_a.c_str(), "devnum", devnum_a.c_str(), "speed", "480\n",
                            "bConfigurationValue", "1\n", "bNumConfigurations", nconf_a.c_str(),
                            "idVendor", vid_a.c_str(), "idProduct", pid_a.c_str(), nullptr};
    const gchar *props[] = {"BUSNUM", busstr, "DEVNUM", devstr, "DEVNAME", node, "DEVTYPE", "usb_device",
                            "PRODUCT", prod, "ID_VENDOR_ID", vid, "ID_MODEL_ID", pid, nullptr};
    gchar *sysfs = umockdev_testbed_add_devicev(p_->tb, "usb", sysname, nullptr,
                                                const_cast<gchar **>(attrs), const_cast<gchar **>(props));
    if (sysfs == nullptr) fail("umockdev did not add it to sysfs");
    dev.sysfs = sysfs;
    g_free(sysfs);
    umockdev_testbed_set_attribute_binary(p_->tb, dev.sysfs.c_str(), "descriptors",
                                          const_cast<guint8 *>(desc.data()), static_cast<gint>(desc.size()));
    dev.busnum = busnum;
    dev.devnum = devnum;
    dev.description = description_text(dev.sysfs, props, attrs, desc);

    // The node becomes a FIFO that polls writable (what libusb waits for)
    // only while a URB can be reaped, so that libusb sleeps instead of
    // spinning on reaps while a transfer is under way.
    const std::string path = p_->root + node;
    if (g_mkdir_with_parents((p_->root + "/dev/bus/usb/" + busstr).c_str(), 0755) != 0) {
        fail(std::string("making its node's folder: ") + std::strerror(errno));
    }
    unlink(path.c_str());
    if (opt.unopenable) {
        if (mkdir(path.c_str(), 0755) != 0) fail(std::string("making its node: ") + std::strerror(errno));
    } else {
        if (mkfifo(path.c_str(), 0666) != 0) fail(std::string("making its node: ") + std::strerror(errno));
        chmod(path.c_str(), opt.deny_access ? 0000 : 0666);
        dev.fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (dev.fifo < 0) fail(std::string("opening its node: ") + std::strerror(errno));
        fifo_fill(dev.fifo);
    }

    std::lock_guard<std::mutex> lock(p_->mu);
    p_->devices.push_back(std::move(d));
    return dev.index;
}

std::string testbed::root_dir() const { return p_->root; }

// A program started against this test bed reaches its devices through
// UMOCKDEV_DIR (the process runner itself needs no umockdev).
child::child(const testbed &bed, const child_options &opt) : child(bed.root_dir(), opt) {}

std::string testbed::sysfs_path(int index) const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->devices.at(static_cast<std::size_t>(index))->sysfs;
}

std::string testbed::node_path(int index) const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->devices.at(static_cast<std::size_t>(index))->node;
}

recording testbed::recorded() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    recording r;
    for (const auto &d : p_->devices) {
        r.description += (r.description.empty() ? "" : "\n") + d->description;
        r.devices.push_back({d->busnum, d->devnum});
    }
    r.records = p_->capture;
    r.clock_offset_ns = p_->clock_offset_ns;
    return r;
}

bool recording::save(const std::string &dir, std::string &error) const {
    bool made = false;
    if (const std::string wrong = usbmon::make_private_folder(dir, made); !wrong.empty()) {
        error = dir + ": " + wrong;
        return false;
    }
    return usbmon::write_private(dir + "/device.umockdev", description, error) &&
           usbmon::write(dir + "/session.pcap", records, error);
}

std::vector<wire_event> testbed::log() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->log;
}

std::string testbed::log_text() const {
    // Both taken at one moment, so that every event's place among the records is there.
    std::vector<wire_event> trace;
    recording rec;
    {
        std::lock_guard<std::mutex> lock(p_->mu);
        trace = p_->log;
        rec.records = p_->capture;
        rec.clock_offset_ns = p_->clock_offset_ns;
        for (const auto &d : p_->devices) rec.devices.push_back({d->busnum, d->devnum});
    }
    return emu::log_text(trace, rec);
}

void testbed::unplug(int index) {
    std::lock_guard<std::mutex> lock(p_->mu);
    p_->unplug(*p_->devices.at(static_cast<std::size_t>(index)));
}

}  // namespace emu
