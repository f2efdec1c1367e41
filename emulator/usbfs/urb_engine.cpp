// The usbfs transport's URB engine (urb_engine.h).
#include "urb_engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <linux/usbdevice_fs.h>
#include <unistd.h>

#include "clock.h"
#include "urb_outcome.h"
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

}  // namespace emu
