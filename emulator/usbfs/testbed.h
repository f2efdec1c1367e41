// The test bed: emulated imaging devices for tests and demonstrations,
// their wire log, and the session recorded as usbmon would show it.
//
// umockdev fakes sysfs, udev and the usbdevfs device node one level below
// libusb, so an unmodified program linked against the real libusb, started
// against the test bed (child.h), talks to its devices through the ordinary
// usbdevfs ioctls. Every URB the program submits is recorded as usbmon
// shows it (`recorded`); what usbmon cannot show (opens, claims, reaps,
// discards, unplugs, refused submissions, each ioctl's result) goes to a
// trace beside it (`log`), each event placed among the records.
//
// The usbfs transport (usbfs_state.h and its parts) keeps the kernel's rules; the device's
// own behaviour is a model behind device_model.h, by default the synthetic
// firmware (firmware.h) a device_spec describes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "device_spec.h"
#include "usbmon_capture.h"

namespace emu {

class device_model;

// What the trace holds. `refused` is a SUBMITURB that usbfs turned down
// before the URB reached the host controller (no record shows it); the URBs
// it accepts, and how they end, are the recording's.
enum class op { set_config, claim, release, clear_halt, reset_ep, refused, reap, discard, open, close, unplug, other };
const char *op_name(op o);

struct wire_event {
    std::int64_t t_ns = 0;     // CLOCK_MONOTONIC
    std::size_t records = 0;   // the recording's records written before it
    int device = 0;            // index in the test bed, in the order added
    int open = 0;              // which open of the device's node, from 0
    op what = op::other;
    std::uint8_t ep = 0;       // endpoint address (direction bit included)
    int length = 0;            // requested length (refused), actual length (reap)
    int status = 0;            // the ioctl's errno (0: done); a reap: the URB's status
    int value = 0;             // configuration or interface number
    int transfer = -1;         // per-endpoint transfer number (reap, discard)
    std::string text() const;
};

// A session as a usbmon capture of the bus would show it, and the devices
// as umockdev-record describes them.
struct recording {
    std::string description;              // device.umockdev: every device of the test bed, in the order added
    std::vector<usbmon::record> records;  // session.pcap: every URB, 'S' at its submission, 'C' at its completion
    // A record's time is CLOCK_REALTIME as it stood when the test bed was
    // made, run on by CLOCK_MONOTONIC: the moment on CLOCK_MONOTONIC (the
    // trace's, a program's console) plus this offset, in whole microseconds.
    std::int64_t clock_offset_ns = 0;
    // A record's time (usbmon::time_ns) as a moment of CLOCK_MONOTONIC,
    // rounded down to the microsecond.
    std::int64_t monotonic_ns(std::int64_t record_ns) const { return record_ns - clock_offset_ns; }
    struct address {
        int bus = 0, device = 0;
    };
    std::vector<address> devices;         // each device's bus and number, in the order added
    // Writes DIR/device.umockdev and DIR/session.pcap (link type 220),
    // each whole and with mode 0600, making DIR (and each folder missing
    // above it) with mode 0700 if need be, whatever the umask: the capture
    // holds the frames. False with `error` set.
    bool save(const std::string &dir, std::string &error) const;
};

// Where and how a device's node appears.
struct node_options {
    bool unopenable = false;   // opening the node fails (LIBUSB_ERROR_IO)
    bool deny_access = false;  // mode 000: LIBUSB_ERROR_ACCESS for a program not run as root
    int busnum = 1;
    int devnum = 0;            // 0: 2 for the first device added, 3 for the next, ...
};

class testbed {
public:
    testbed();
    ~testbed();
    testbed(const testbed &) = delete;
    testbed &operator=(const testbed &) = delete;

    // Adds a device; devices added later are listed first by libusb.
    // Returns its index. Throws std::runtime_error, naming the node and the
    // cause, when umockdev cannot set it up.
    int add(const device_spec &spec);
    // Adds a device that `model` plays.
    int add(std::unique_ptr<device_model> model, const node_options &node = {});

    std::string root_dir() const;   // UMOCKDEV_DIR for a child
    std::string sysfs_path(int index) const;   // /sys/devices/... of device `index`
    std::string node_path(int index) const;    // /dev/bus/usb/BBB/DDD of device `index`
    // The trace so far.
    std::vector<wire_event> log() const;
    // The session so far: every URB of every device, and SET_CONFIGURATION
    // and CLEAR_FEATURE(ENDPOINT_HALT) as the control transfers they are.
    recording recorded() const;
    // The trace and the recording's URBs as one text, in the order they
    // happened (see log_text below).
    std::string log_text() const;

    // Unplugs device `index` now: pending transfers end with -ESHUTDOWN and
    // every later ioctl fails with ENODEV.
    void unplug(int index);

    struct impl;

private:
    std::unique_ptr<impl> p_;
};

// The trace's events of one kind (on `ep`, 0: any; of `device`, -1: any).
std::vector<wire_event> select(const std::vector<wire_event> &log, op what, std::uint8_t ep = 0,
                               int device = -1);

// The trace with the recording's bulk URBs put in their places, a line
// each: a submission as SUBMIT (its buffer length, OUT bytes), a completion
// as COMPLETE (its status, actual length, IN bytes), stamped with
// CLOCK_MONOTONIC and numbered per endpoint as the trace numbers transfers.
std::string log_text(const std::vector<wire_event> &log, const recording &rec);

}  // namespace emu
