// The tool's runs on the real kernel, in the test guest: what a scenario
// left (scripts/guest-run), and the kernel's usbmon capture read as the same
// wire log the emulated device writes, so that one oracle judges both.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "testbed.h"
#include "usbmon_capture.h"

namespace kernel {

// Which records of a capture make the wire log.
struct wire_filter {
    int bus = 1;
    int device = 0;   // 0: the first device other than the root hub (1) with bulk
                      // traffic, else the first other than the root hub
    // The records in [from_ns, to_ns] (CLOCK_REALTIME, the clock of usbmon's
    // time stamps) only: the tool's run, not the kernel's enumeration.
    std::int64_t from_ns = 0;
    std::int64_t to_ns = std::numeric_limits<std::int64_t>::max();
};

// The wire log of one device, as the emulated device writes it:
// - a bulk 'S' is a submit (OUT data with it), its 'C' a complete (IN data
//   with it) with the status and actual length; an 'E' is a refused submit;
// - transfers are numbered per endpoint from 0 in submission order; the S
//   and C of one URB share its number (usbmon's URB id, which the kernel
//   reuses once a URB is freed, ties them);
// - SET_CONFIGURATION and CLEAR_FEATURE(ENDPOINT_HALT) on endpoint 0 are
//   set_config (value: the configuration) and clear_halt (ep: the endpoint)
//   events at their submission (a clear_halt's value is its endpoint too),
//   with the status of their completion as a positive errno, as an ioctl
//   result; other control transfers are left out;
// - the first completion with -ESHUTDOWN or -ENODEV (the device gone from
//   under the URB) is followed by an unplug event.
// What the emulated log has and a capture cannot: reaps, discards, claims and
// releases, opens and closes (usbfs ioctls, not URBs), and submissions that
// usbfs refuses before they reach the host controller (a set configuration
// refused as busy, every submission once the device is gone).
std::vector<emu::wire_event> wire_log(const std::vector<usbmon::record> &records, const wire_filter &filter);

// One run of the tool in the guest (guest_launch's results).
struct tool_run {
    bool ok = false;        // the result was there and could be read
    std::string why;        // if not
    std::string dir;        // the run's folder: stdout, stderr, result, qx/
    int status = -1;        // exit status, 128 + signal, -1 killed at its limit
    int signal = 0;         // the signal that ended it, 0 for an exit
    std::int64_t start_ns = 0, signal_ns = 0, end_ns = 0;   // CLOCK_REALTIME of the guest
    std::string out, err;
};
tool_run read_run(const std::string &dir);

}  // namespace kernel
