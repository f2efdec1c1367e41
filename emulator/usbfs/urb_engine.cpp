// The usbfs transport's URB engine (urb_engine.h).
#include "urb_engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <linux/usbdevice_fs.h>
#include <unistd.h>

#include "clock.h"
#include "urb_records.h"

namespace emu {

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

namespace {

std::deque<urb_ptr>::iterator pending_at(device_state &d, const queued_urb &q) {
    return std::find_if(d.pending.begin(), d.pending.end(), [&q](const urb_ptr &p) { return p->id == q.key; });
}

}  // namespace

urb_rec *record_of(device_state &d, const queued_urb &q) {
    const auto at = pending_at(d, q);
    return at == d.pending.end() ? nullptr : at->get();
}

void complete(testbed::impl &bed, device_state &d, const queued_urb &q, int status) {
    const auto at = pending_at(d, q);
    urb_rec *u = at->get();
    u->status = status;
    u->filled = q.filled;
    auto *urb = reinterpret_cast<usbdevfs_urb *>(u->urb->data);
    urb->status = status;
    urb->actual_length = u->filled;
    capture_complete(bed, d, *u);
    u->owner->done.push_back(std::move(*at));
    d.pending.erase(at);
    ++d.reapable;
}

// Runs the device as far as it goes at this moment (urb_queue.h): every URB
// whose outcome is due completes, in submission order per endpoint.
void testbed::impl::pump(device_state &d) {
    const urb_queue::pumped end = d.queue.pump(*d.model, now_ns(), [&](const queued_urb &q, int status) {
        complete(*this, d, q, status);
        return true;
    });
    if (end == urb_queue::pumped::unplugged) {
        unplug(d);
        return;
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
    if (d.queue.gone()) {
        return;
    }
    d.queue.unplug();
    for (const queued_urb &q : d.queue.remove_all()) {
        complete(*this, d, q, -ESHUTDOWN);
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
        std::int64_t next = urb_queue::never;
        for (auto &d : devices) {
            next = std::min(next, d->queue.next_due());
        }
        if (next == urb_queue::never) {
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

}  // namespace emu
