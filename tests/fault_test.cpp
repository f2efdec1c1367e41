// Reliability under device faults: every transfer of a typical run, with
// every fault the device can give there. Whatever happens, the run ends
// within its timeouts with exit 0, one console line per command exchange,
// complete frame files holding what the wire delivered, the halts of 0x03
// and 0x82 cleared and the closing command tried: every line and byte as
// the wire shows the device behaved. What each fault does to the device
// itself is the device's business (device_test.cpp).
#include <algorithm>
#include <cerrno>
#include <tuple>

#include "firmware.h"
#include "harness.h"

using emu::fault;
using emu::op;
using harness::run_result;
using harness::run_spec;

namespace {

// A transfer of a typical run: the command endpoints see six writes and six
// reply reads; the frame endpoint, with a device that streams as it should,
// a header read and a body read per capture.
struct point {
    std::uint8_t ep;
    int transfer;
    std::string what;
};

void PrintTo(const point &p, std::ostream *os) { *os << p.what; }

std::vector<point> points() {
    std::vector<point> out;
    char what[64];
    for (int i = 0; i < 6; ++i) {
        std::snprintf(what, sizeof what, "write of %08x", harness::wire::commands()[static_cast<std::size_t>(i)].word);
        out.push_back({0x03, i, what});
    }
    for (int i = 0; i < 6; ++i) {
        std::snprintf(what, sizeof what, "reply read after %08x",
                      harness::wire::commands()[static_cast<std::size_t>(i)].word);
        out.push_back({0x82, i, what});
    }
    out.push_back({0x81, 0, "header read of the palm capture"});
    out.push_back({0x81, 1, "body read of the palm capture"});
    out.push_back({0x81, 2, "header read of the background capture"});
    out.push_back({0x81, 3, "body read of the background capture"});
    return out;
}

struct kind {
    fault f;
    int length;   // for short_data
    std::string name;
};

void PrintTo(const kind &k, std::ostream *os) { *os << k.name; }

std::vector<kind> kinds() {
    return {{fault::stall, 0, "stall"},           {fault::hang, 0, "hang"},
            {fault::unplug, 0, "unplug"},         {fault::overflow, 0, "overflow"},
            {fault::short_data, 0, "short0"},     {fault::short_data, 3, "short3"},
            {fault::short_data, 27, "short27"},   {fault::zero_length, 0, "zero_length"}};
}

using row = std::tuple<point, kind>;

std::string row_name(const ::testing::TestParamInfo<row> &p) {
    const point &at = std::get<0>(p.param);
    char b[64];
    std::snprintf(b, sizeof b, "ep%02x_t%d_%s", at.ep, at.transfer, std::get<1>(p.param).name.c_str());
    return b;
}

using harness::wire::capture;
using harness::wire::transfer;

// Whether a header read brought a frame header that libusb counts: at
// least 28 bytes starting with the magic, ended well or by babble.
bool brought_header(const transfer &t) {
    const std::uint8_t *m = harness::known::magic;
    return t.received >= harness::known::header_len && std::equal(m, m + 4, t.data.begin()) &&
           (t.status == 0 || t.status == -EOVERFLOW || t.status == -EREMOTEIO);
}

class fault_matrix : public harness::tool_test, public ::testing::WithParamInterface<row> {
protected:
    // `split`: the device has no scatter-gather, so libusb splits the body
    // read into URBs of 16384, 16384 and 7232 bytes.
    void run_and_check(bool split);
};

TEST_P(fault_matrix, run_keeps_its_promise_and_the_fault_has_its_consequences) { run_and_check(false); }

void fault_matrix::run_and_check(bool split) {
    const point &at = std::get<0>(GetParam());
    const kind &k = std::get<1>(GetParam());
    SCOPED_TRACE(k.name + " on the " + at.what + (split ? ", split into URBs" : ""));

    run_spec s;
    s.devices[0].rules = {{at.ep, at.transfer, 1, k.f, k.length}};
    s.devices[0].scatter_gather = !split;
    if (at.ep != 0x81) {
        // A row on the command endpoints is about the exchanges: the frames
        // stream from the start, so that a faulted exchange that kept the
        // stream from starting does not make the frame reads wait out their
        // second each (42 of them in a run).
        s.devices[0].stream_always = true;
    }
    const std::int64_t t0 = emu::now_ns();
    const run_result r = run(s);
    const std::int64_t elapsed = emu::now_ns() - t0;

    // Console lines, frame files, warnings, the end of the run and the
    // timeouts, all as the wire shows the device behaved.
    harness::expect_promise_kept(r, capture_dir, elapsed);

    // A hung transfer is given up at its timeout: no earlier (give or take
    // the trip of the submission to the device), and not much later.
    if (k.f == fault::hang) {
        bool seen = false;
        const harness::wire::view v = harness::wire::of(r);
        const auto submits = harness::wire::submitted(v, at.ep);
        for (const emu::wire_event &d : emu::select(r.log, op::discard, at.ep)) {
            if (d.transfer != at.transfer) continue;
            for (const usbmon::urb &sub : submits) {
                if (sub.transfer == at.transfer) {
                    seen = true;
                    const std::int64_t timeout = at.ep == 0x81 ? 1000 : 2000;
                    const std::int64_t sub_ns = harness::wire::monotonic_ns(v, sub.submit_ns());
                    EXPECT_GE((d.t_ns - sub_ns) / 1000000, timeout - 100);
                    EXPECT_LT((d.t_ns - sub_ns) / 1000000, timeout + harness::late_ms);
                }
            }
        }
        EXPECT_TRUE(seen) << "no discard of the hung transfer";
    }

    // The header search, as the wire shows it: it ends at the read that
    // brought a header, and a read that brought none (the faulted one
    // included) does not end it.
    const std::vector<capture> caps = harness::wire::captures(harness::wire::of(r));
    for (std::size_t c = 0; c < caps.size(); ++c) {
        const std::vector<transfer> &reads = caps[c].header_reads;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            if (brought_header(reads[i])) {
                EXPECT_EQ(i + 1, reads.size()) << "capture " << c << ": the search went on after its header";
                break;
            }
            if (i + 1 < static_cast<std::size_t>(harness::known::header_reads_max)) {
                EXPECT_LT(i + 1, reads.size()) << "capture " << c << ": the search stopped at read " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(every_transfer, fault_matrix,
                         ::testing::Combine(::testing::ValuesIn(points()), ::testing::ValuesIn(kinds())), row_name);

// The body reads again, split by libusb into several URBs: a fault on the
// first piece ends the transfer (the kernel cancels the rest), babble comes
// in the last piece, where the frame's data ends.
class split_body_read : public fault_matrix {};

TEST_P(split_body_read, run_keeps_its_promise_and_the_fault_has_its_consequences) { run_and_check(true); }

std::vector<point> body_reads() {
    std::vector<point> out;
    for (const point &p : points()) {
        if (p.ep == 0x81 && p.transfer % 2 == 1) out.push_back(p);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(body_reads, split_body_read,
                         ::testing::Combine(::testing::ValuesIn(body_reads()), ::testing::ValuesIn(kinds())), row_name);

}  // namespace
