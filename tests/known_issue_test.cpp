// A fault of libusb that the tool cannot avoid (docs/known-issues.md).
//
// On a host whose usbfs lacks scatter-gather, libusb splits the 40,000-byte
// body read into URBs of 16384, 16384 and 7232 bytes. When one of them but
// the last ends in babble (-EOVERFLOW), libusb 1.0.26 takes the transfer as
// complete and frees its URBs while the kernel still has the later ones:
// handle_bulk_completion in os/linux_usbfs.c sends -EOVERFLOW to "completed"
// instead of to "cancel_remaining" as it does for -EPIPE. The next reap
// then works on freed memory: the tool crashes (SIGSEGV, status 139) or
// spins in a loop of discards until it is killed.
//
// Each case babbles in one piece but the last and tells which libusb it ran
// against. With a libusb that has the fault it passes once the run broke
// the known way, and fails on any other breakage. With a libusb that no
// longer has it the run must keep the tool's promise, as on a host that does
// not split; then the case is skipped, saying that the known issue is gone
// for that libusb. To try another libusb, put the folder of its
// libusb-1.0.so.0 first in LD_LIBRARY_PATH: the test and the tool it starts
// load the same one.
#include <dlfcn.h>
#include <libusb.h>

#include <cstdio>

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

// The libusb this process loaded, by version and file: the tool, started
// with the same environment, loads the same one.
std::string libusb_in_use() {
    const libusb_version *v = libusb_get_version();
    char version[64];
    std::snprintf(version, sizeof version, "%u.%u.%u%s", v->major, v->minor, v->micro, v->rc);
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<void *>(&libusb_get_version), &info) != 0 &&
                       info.dli_fname != nullptr;
    return std::string("libusb ") + version + " from " + (found ? info.dli_fname : "an unknown file");
}

TEST_P(split_read_babble, breaks_the_run_the_known_way_unless_libusb_is_mended) {
    const babble_case &c = GetParam();
    harness::run_spec s;
    s.devices[0].scatter_gather = false;
    s.devices[0].body_len = c.body_len;
    // The first body read (transfer 1 of 0x81, after a header found at once).
    s.devices[0].rules = {{0x81, 1, 1, fault::overflow}};
    s.timeout_ms = bound_ms;
    const std::int64_t t0 = emu::now_ns();
    const harness::run_result r = run(s);
    const std::int64_t elapsed = emu::now_ns() - t0;
    const std::string libusb = libusb_in_use();
    RecordProperty("libusb", libusb);
    SCOPED_TRACE(libusb + ", babble in piece " + std::to_string(c.piece) + " of the palm capture's body read");

    // The condition: the body read split into pieces, one not the last of
    // them babbling.
    std::vector<int> pieces;
    int completed = 0;
    int babbled = -1;
    const harness::wire::view v = harness::wire::of(r);
    for (const usbmon::event &e : v.session.events) {
        const usbmon::urb &u = v.session.urbs[e.urb];
        if (u.ep() != 0x81 || u.transfer != 1) continue;
        if (!e.end) pieces.push_back(static_cast<int>(u.length()));
        if (!e.end) continue;
        if (u.status() == -EOVERFLOW && babbled < 0) babbled = completed;
        ++completed;
    }
    ASSERT_EQ(pieces, (std::vector<int>{16384, 16384, 7232})) << r.wire;
    ASSERT_EQ(babbled, c.piece) << r.wire;

    // The fault: killed by a signal (a crash), killed at the bound (a loop
    // of discards), or stopped by the sanitizer of a sanitized build, all in
    // the palm capture's body read, which never returned: the console
    // stops at the palm prompt, and the closing command never went out.
    const bool crashed = r.status > 128;
    const bool spun = r.status == -1;
    const bool sanitizer = r.err.find("Sanitizer") != std::string::npos;
    if (crashed || spun || sanitizer) {
        std::vector<std::string> want = harness::startup_lines();
        want.push_back(harness::prompt_palm);
        EXPECT_EQ(harness::lines(r.out), want) << "the run broke elsewhere than in the split body read";
        EXPECT_EQ(harness::wire::transfers(harness::wire::of(r), 0x03).size(), 5U) << "command frames submitted";
        std::printf("%s has the split-read babble fault: the run %s.\n", libusb.c_str(),
                    spun        ? "spun until it was killed"
                    : sanitizer ? "was stopped by the sanitizer"
                                : ("died of signal " + std::to_string(r.status - 128)).c_str());
        return;
    }

    // This libusb no longer breaks there: the run must be one that keeps
    // the tool's promise, as when babble ends a body read that is not split.
    // The device's frames end after body_len bytes, the palm's in babble and
    // the background's short: each file keeps what came, zeros after it.
    harness::expect_promise_kept(r, capture_dir, elapsed);
    EXPECT_EQ(harness::lines(r.out), harness::typical_lines());
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(harness::same_file(harness::read_file(path("qx_hand.bin")), harness::frame_file(1, 1, c.body_len)))
        << "palm frame";
    EXPECT_TRUE(harness::same_file(harness::read_file(path("qx_bg.bin")), harness::frame_file(2, 1, c.body_len)))
        << "background frame";
    if (HasFailure()) return;
    GTEST_SKIP() << "Known issue gone: with " << libusb << " (built against " << LIBUSB_BUILT_VERSION
                 << "), babble in piece " << c.piece
                 << " of a split body read no longer breaks the run, and the run kept the tool's promise. "
                    "The split-transfer babble fault of docs/known-issues.md is mended in this libusb: say so, "
                    "and from which libusb release on, in that page, in the README's line on it and in "
                    "packaging/usb_official.1.in.";
}

INSTANTIATE_TEST_SUITE_P(
    cases, split_read_babble,
    ::testing::Values(babble_case{"in_the_first_of_three_pieces", 1000, 0},
                      babble_case{"in_the_second_of_three_pieces", 20000, 1}),
    harness::by_name{});

}  // namespace
