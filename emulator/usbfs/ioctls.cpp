// The usbfs transport's ioctl dispatch (ioctls.h): the kernel's rules for
// the usbdevfs ioctls a program issues on a node; what the device says is
// the device model's (device_model.h).
#include "ioctls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include "urb_engine.h"
#include "urb_records.h"
#include "usbfs_state.h"

namespace emu {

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
        c.finish(-1, c.d.queue.gone() ? ENODEV : EAGAIN);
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
    int err = c.d.queue.gone() ? ENODEV
              : c.d.claimant != nullptr ? EBUSY
                                        : c.d.model->set_configuration(static_cast<int>(v));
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
    const int err = c.d.queue.gone() ? ENODEV : v != 0 ? ENOENT : use_interface(c);
    c.answer(op::claim, err);
}

void do_release(call &c) {
    unsigned v = 0;
    if (!arg_uint(c, &v)) {
        c.finish(-1, EFAULT);
        return;
    }
    c.e.value = static_cast<int>(v);
    int err = c.d.queue.gone() ? ENODEV : v != 0 ? ENOENT : c.d.claimant != &c.o ? EINVAL : 0;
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
    const int err = c.d.queue.gone() ? ENODEV : !c.d.model->has_endpoint(ep) ? ENOENT : use_interface(c);
    if (err == 0 && what == op::clear_halt) {
        capture_control(c.bed, c.d, 0x02, 0x01, 0, ep);   // CLEAR_FEATURE(ENDPOINT_HALT)
        c.d.queue.clear_halt(ep);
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
    int refused = d.queue.gone() ? ENODEV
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
    // Numbered, planned and queued as both transports do (urb_queue.h).
    urb_request r;
    r.key = u->id;
    r.source = c.o.number;
    r.ep = ep;
    r.len = u->len;
    r.flags = u->flags;
    r.short_not_ok = (u->flags & USBDEVFS_URB_SHORT_NOT_OK) != 0;
    r.continuation = (u->flags & USBDEVFS_URB_BULK_CONTINUATION) != 0;
    r.buf = u->buf != nullptr ? u->buf->data : nullptr;
    r.t_ns = now_ns();
    u->transfer = d.queue.submit(*d.model, std::move(r)).transfer;

    capture_submit(c.bed, d, *u);
    d.pending.push_back(std::move(u));
    c.finish(0, 0);
    c.bed.pump(d);
    c.bed.cv.notify_all();
}

void do_discard(call &c) {
    device_state &d = c.d;
    if (d.queue.gone()) {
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
    if (const std::optional<queued_urb> q = d.queue.remove(u->id)) complete(c.bed, d, *q, -ENOENT);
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


// The close of an open: as the kernel does, its URBs are killed and its
// claim released.
void closed(device_state &d, std::map<UMockdevIoctlClient *, std::unique_ptr<open_state>>::iterator it) {
    open_state *o = it->second.get();
    // Its URBs, pending or not yet reaped, go with it, and so do the
    // transfers it was still submitting.
    for (const queued_urb &q : d.queue.remove_source(o->number)) {
        // Killed, as the kernel does it on a close.
        urb_rec *u = record_of(d, q);
        u->status = -ENOENT;
        u->filled = q.filled;
        capture_complete(*d.bed, d, *u);
    }
    std::erase_if(d.pending, [o](const urb_ptr &u) { return u->owner == o; });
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

}  // namespace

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

}  // namespace emu
