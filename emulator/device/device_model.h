// What the usbfs transport asks of an emulated device.
//
// The transport (emulator/usbfs/) answers the program's usbdevfs ioctls with the
// kernel's rules: URBs, bulk packet semantics, split transfers, halted
// endpoints, unplugging, discards, claims. What the device itself does is a
// model behind this interface: the synthetic firmware (firmware.h), or a
// player of a recording. A change to the device never touches the URB rules.
//
// Every call is made with the test bed's lock held, on umockdev's handler
// thread or on the waker thread; a model must not block.
#pragma once

#include <cstdint>
#include <vector>

#include "device_spec.h"

namespace emu {

// One URB the program submitted.
struct urb_info {
    std::uint8_t ep = 0;        // endpoint address, direction bit included
    int length = 0;             // buffer length
    unsigned flags = 0;         // USBDEVFS_URB_* of the submission
    bool continuation = false;  // a later piece of a transfer libusb split into several URBs
    int transfer = 0;           // per-endpoint transfer number, shared by the pieces of one
    int nth_all = 0;            // the transfer's number over all endpoints
    const std::uint8_t *out = nullptr;   // OUT: the `length` bytes sent; IN: nullptr
    std::int64_t t_ns = 0;      // submission time (CLOCK_MONOTONIC)
};

// What the device does with one URB, decided when it is submitted.
struct urb_plan {
    // A fault the transport carries out (see `fault`); the pieces of a split
    // transfer share the plan of its first URB unless they get one of their own.
    fault what = fault::none;
    int length = 0;             // for fault::short_data
    int delay_ms = 0;           // the outcome comes this long after the submission

    // A device that knows the completion outright (a recording) gives it
    // here; the transport then completes the URB with exactly this (after
    // `delay_ms`) and asks the model nothing else about it.
    bool given = false;
    int status = 0;             // 0 or a negative errno
    int actual = 0;             // OUT: bytes taken (IN: data.size() is used)
    bytes data;                 // IN bytes delivered
};

class device_model {
public:
    virtual ~device_model() = default;

    // The device descriptor followed by each configuration descriptor, as
    // the kernel shows them in sysfs. Vendor, product and the number of
    // configurations are taken from it.
    virtual bytes descriptors() const = 0;
    // The BOS descriptor with its capabilities (GET_DESCRIPTOR(BOS)), empty
    // for a device without one.
    virtual bytes bos() const { return {}; }
    // Whether the host controller takes large bulk transfers as one URB.
    virtual bool scatter_gather() const { return true; }
    // SET_CONFIGURATION: 0, or the errno the ioctl fails with.
    virtual int set_configuration(int value) = 0;
    // The speed the device runs at; the bulk endpoints' packet size is the
    // speed's (facts_of): a packet shorter than it ends a transfer.
    virtual bus_speed speed() const { return bus_speed::high; }
    int packet_size() const { return facts_of(speed()).packet_size; }
    // Whether a bulk endpoint of interface 0 has this address.
    virtual bool has_endpoint(std::uint8_t ep) const = 0;

    // A URB was accepted; what becomes of it.
    virtual urb_plan submitted(const urb_info &u) = 0;
    // OUT: the device took these bytes of a transfer (called once per URB
    // when its data is taken, not for a `given` plan).
    virtual void out_taken(std::uint8_t ep, const std::uint8_t *data, int n) = 0;
    // IN: the next packet the device sends on `ep`; false while it has none.
    // A packet shorter than packet_size() ends a transfer.
    virtual bool in_packet(std::uint8_t ep, bytes &packet) = 0;
    // The program cleared the halt of `ep`.
    virtual void halt_cleared(std::uint8_t) {}
};

}  // namespace emu
