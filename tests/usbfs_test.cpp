// The emulated usbfs node's own rules, seen by a libusb program other than
// the tool: several opens of one device and their claims of interface 0.
#include <gtest/gtest.h>

#include "emulator.h"
#include "harness.h"

namespace {

// A second open of a device whose interface 0 another open holds gets EBUSY
// for SET_CONFIGURATION, CLAIMINTERFACE, its URBs (usbfs's implicit claim
// fails) and a halt's clearing, as the kernel gives it; the claim passes on
// once released, or once the open holding it is closed.
TEST(usbfs, an_open_holding_interface_0_keeps_it_from_the_others) {
    emu::testbed bed;
    bed.add(emu::device_spec{});
    emu::child_options o;
    o.argv = {TWO_OPENS};
    emu::child c(bed, o);
    c.close_stdin();
    ASSERT_EQ(c.wait(30000), 0) << c.err();
    const std::vector<std::string> want = {
        "a claim: ok",
        "b set-config: LIBUSB_ERROR_BUSY",
        "b claim: LIBUSB_ERROR_BUSY",
        "b write: LIBUSB_ERROR_IO",        // libusb's name for a refused submission
        "b clear-halt: LIBUSB_ERROR_OTHER",
        "a write: ok",
        "a set-config: LIBUSB_ERROR_BUSY", // not even the holder changes the configuration
        "a release: ok",
        "b claim: ok",
        "b write: ok",
        "b close: ok",
        "a claim: ok",
        "a close: ok",
        "c claim: ok",
    };
    EXPECT_EQ(harness::lines(c.out()), want) << bed.log_text();

    // On the wire: what the second open was refused, it was refused with EBUSY.
    const std::vector<emu::wire_event> log = bed.log();
    int refused = 0;
    for (const emu::wire_event &e : log) {
        if (e.open == 1 && e.status != 0 && e.what != emu::op::complete) {
            EXPECT_EQ(e.status, EBUSY) << e.text();
            ++refused;
        }
    }
    EXPECT_EQ(refused, 4) << bed.log_text();
    // The two opens' commands that went through are on the wire, the refused one is not.
    EXPECT_EQ(emu::out_frames(log).size(), 2u) << bed.log_text();
}

}  // namespace
