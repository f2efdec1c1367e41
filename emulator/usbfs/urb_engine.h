// The usbfs transport's URB engine: URBs completed as the device model
// and the one rule of how a URB ends say (urb_outcome.h), each completion
// recorded and the URB handed to its open for a reap; the rest of a split
// transfer cancelled with a failed piece. testbed::impl::pump, update_wake,
// unplug and wake_loop (usbfs_state.h) are the engine's too. Called with
// testbed::impl::mu held (wake_loop takes it).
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

// Completes URB `u` of `d` with `status` and moves it to its open's `done`.
void complete(testbed::impl &bed, device_state &d, urb_rec *u, int status);
// Completes a URB; when it failed, the rest of its transfer is cancelled
// with it (-ECONNRESET), as the kernel does for a transfer libusb split.
void finish_urb(testbed::impl &bed, device_state &d, urb_rec *u, int status);

}  // namespace emu
