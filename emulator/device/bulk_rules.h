// The device's side of a bulk URB, which both transports reach through the
// rule of how an URB ends (urb_outcome.h): how the packets a device model
// sends fill an IN buffer, and how much of an OUT buffer the device takes,
// with the bus's packet rules.
#pragma once

#include <cstdint>

#include "device_model.h"

namespace emu {

// Still waiting for packets (see take_in_packets).
constexpr int urb_waiting = 1;

// Moves the packets the device has on `ep` into an IN buffer of `len`
// bytes, `filled` of which are already filled: until the buffer is full or
// a packet shorter than the maximum ends the transfer; a packet larger than
// the room left is babble (-EOVERFLOW after what fitted). `plan` may cut the
// data short (fault::short_data) or make it babble (fault::overflow: the
// device sends babble_fill past its data, which fills the URB, -EOVERFLOW);
// a continuation piece of a split transfer ignores the plan's length.
// `short_not_ok`: an URB that ends short fails with -EREMOTEIO.
// Returns urb_waiting while the device has no more packets for an URB that
// wants more, else its status (0 or a negative errno).
int take_in_packets(device_model &m, std::uint8_t ep, const urb_plan &plan, bool continuation, bool short_not_ok,
                    std::uint8_t *buf, int len, int &filled);

// The same into `buf`, which holds the `filled` bytes and grows by each
// packet taken: an URB's memory comes only with its data, however long the
// buffer it declares.
int take_in_packets(device_model &m, std::uint8_t ep, const urb_plan &plan, bool continuation, bool short_not_ok,
                    bytes &buf, int len, int &filled);

// An OUT URB of `len` bytes: the bytes the device takes (all of them, or
// fewer for fault::short_data), handed to the model; returns the URB's
// status and sets `taken`.
int take_out(device_model &m, std::uint8_t ep, const urb_plan &plan, const std::uint8_t *data, int len, int &taken);

}  // namespace emu
