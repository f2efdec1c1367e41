// A fault of libusb that the tool cannot avoid, kept here so that the day a
// libusb without it is installed, this test says so.
//
// On a host whose usbfs lacks scatter-gather, libusb splits the 40,000-byte
// body read into URBs of 16384, 16384 and 7232 bytes. When one of them but
// the last ends in babble (-EOVERFLOW), libusb (1.0.26 and every release so
// far) takes the transfer as complete while the other pieces are still in
// flight: handle_bulk_completion in os/linux_usbfs.c sends -EOVERFLOW to
// "completed" instead of cancelling the rest as it does for -EPIPE. The
// next reap then uses freed state: the tool crashes (SIGSEGV, status 139)
// or spins in a loop of discards until it is killed.
//
// The README and the manual page describe it under "Known issues".
#include <csignal>

#include "harness.h"

using emu::fault;
using emu::op;

namespace {

struct babble_case {
    const char *name;
    int body_len;     // where the frame's data, and so the babble, ends
    int piece;        // the URB of the body read that babbles, from 0
};

void PrintTo(const babble_case &c, std::ostream *os) { *os << c.name; }

class split_read_babble : public harness::tool_test, public ::testing::WithParamInterface<babble_case> {};

// A normal run takes about 4 s; one that spins is killed at this bound.
constexpr int bound_ms = 15000;

TEST_P(split_read_babble, still_breaks_the_run_with_this_libusb) {
    harness::run_spec s;
    s.devices[0].scatter_gather = false;
    s.devices[0].body_len = GetParam().body_len;
    // The first body read (transfer 1 of 0x81, after a header found at once).
    s.devices[0].rules = {{0x81, 1, 1, fault::overflow}};
    s.timeout_ms = bound_ms;
    const harness::run_result r = run(s);

    // The condition: the body read split into pieces, one not the last of
    // them babbling.
    std::vector<int> pieces;
    int completed = 0;
    int babbled = -1;
    for (const emu::wire_event &e : r.log) {
        if (e.ep != 0x81 || e.transfer != 1) continue;
        if (e.what == op::submit && e.status == 0) pieces.push_back(e.length);
        if (e.what != op::complete) continue;
        if (e.status == -EOVERFLOW && babbled < 0) babbled = completed;
        ++completed;
    }
    ASSERT_EQ(pieces, (std::vector<int>{16384, 16384, 7232})) << r.wire;
    ASSERT_EQ(babbled, GetParam().piece) << r.wire;

    // The symptom: killed by a signal (a crash), killed at the bound (a
    // loop of discards), or stopped by the sanitizer of a sanitized build.
    const bool crashed = r.status > 128;
    const bool spun = r.status == -1;
    const bool sanitizer = r.err.find("Sanitizer") != std::string::npos;
    EXPECT_TRUE(crashed || spun || sanitizer)
        << "The run ended with status " << r.status << " after babble in piece " << GetParam().piece
        << " of a split body read: this libusb (built against " << LIBUSB_BUILT_VERSION
        << ") no longer breaks there. Update the \"Known issues\" sections of README.md and "
           "packaging/usb_official.1.in (say from which libusb release on it is mended), and make this "
           "test check that such a run keeps the tool's promise.\nstdout:\n"
        << r.out << "\nstderr:\n"
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    cases, split_read_babble,
    ::testing::Values(babble_case{"in_the_first_of_three_pieces", 1000, 0},
                      babble_case{"in_the_second_of_three_pieces", 20000, 1}),
    harness::by_name{});

}  // namespace
