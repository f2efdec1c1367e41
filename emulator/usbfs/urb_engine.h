// The usbfs transport's URB engine: the device's URB queue (urb_queue.h,
// the one both transports keep) pumped, and each URB it ends put in usbfs's
// form: its usbdevfs_urb's status and actual length, its completion
// recorded, the URB handed to its open for a reap. testbed::impl::pump,
// update_wake, unplug and wake_loop (usbfs_state.h) are the engine's too.
// Called with testbed::impl::mu held (wake_loop takes it).
//
// Each node is a FIFO that polls writable only while a URB can be reaped
// (update_wake), so that libusb sleeps instead of spinning on reaps.
#pragma once

#include "usbfs_state.h"

namespace emu {

// Fills the FIFO `fd` (nothing to reap: it does not poll writable).
void fifo_fill(int fd);
// Drains it (a URB to reap: it polls writable).
void fifo_drain(int fd);

// The pending URB of `d` that the queue holds as `q` (nullptr if none).
urb_rec *record_of(device_state &d, const queued_urb &q);
// Completes the URB the queue ended as `q` (out of the queue already) with
// `status` and moves it to its open's `done`.
void complete(testbed::impl &bed, device_state &d, const queued_urb &q, int status);

}  // namespace emu
