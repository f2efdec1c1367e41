// Reliability under device faults: every transfer of a typical run, with
// every fault the device can give there. Whatever happens, the run ends
// within its timeouts with exit 0, one console line per command exchange,
// complete frame files holding what the wire delivered, the halts of 0x03
// and 0x82 cleared and the closing command tried; and each fault has the
// consequences that follow from what it is and where it hits.
#include <deque>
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

// ------------------------------------------------- what the fault leads to

struct expectation {
    std::vector<std::string> exchanges;   // the six exchange lines
    bool streams = false;                 // the device streams frames during the captures
};

std::string line(const char *fmt, std::uint32_t word, const char *err) {
    char b[96];
    std::snprintf(b, sizeof b, fmt, word, err);
    return b;
}

// The device as the command exchanges see it: a stall halts the endpoint
// until the halts are cleared before the closing command; a hung transfer
// is given up at the program's timeout and leaves the device as it was; an
// unplug fails everything after it; a reply not read stays queued for the
// next read; a command frame of fewer than four bytes is not taken.
expectation expect_for(const point &at, const kind &k) {
    expectation x;
    bool gone = false, halted_out = false, halted_in = false;
    std::deque<std::uint32_t> replies;
    int reads = 0;
    for (int i = 0; i < 6; ++i) {
        const harness::wire::command c = harness::wire::commands()[static_cast<std::size_t>(i)];
        if (i == 5) {
            if (at.ep == 0x81 && k.f == fault::unplug) gone = true;
            halted_out = halted_in = false;
            x.streams = x.streams && !gone;
        }
        const fault fw = at.ep == 0x03 && at.transfer == i ? k.f : fault::none;
        if (gone) {
            x.exchanges.push_back(line("WRITE %08x failed: %s", c.word, "LIBUSB_ERROR_NO_DEVICE"));
            continue;
        }
        if (halted_out || fw == fault::stall) {
            halted_out = true;
            x.exchanges.push_back(line("WRITE %08x failed: %s", c.word, "LIBUSB_ERROR_PIPE"));
            continue;
        }
        if (fw == fault::hang) {
            x.exchanges.push_back(line("WRITE %08x failed: %s", c.word, "LIBUSB_ERROR_TIMEOUT"));
            continue;
        }
        if (fw == fault::unplug) {
            gone = true;
            x.exchanges.push_back(line("WRITE %08x failed: %s", c.word, "LIBUSB_ERROR_NO_DEVICE"));
            continue;
        }
        const int taken = fw == fault::zero_length ? 0 : fw == fault::short_data ? std::min(k.length, c.len) : c.len;
        if (taken >= 4) {
            replies.push_back(emu::reply_word(c.word));
            if (c.word == emu::cmd_stream_on) x.streams = true;
        }
        if (fw == fault::overflow) {
            x.exchanges.push_back(line("WRITE %08x failed: %s", c.word, "LIBUSB_ERROR_OVERFLOW"));
            continue;
        }

        const fault fr = at.ep == 0x82 && at.transfer == reads++ ? k.f : fault::none;
        if (halted_in || fr == fault::stall) {
            halted_in = true;
            x.exchanges.push_back(line("READ after %08x: %s", c.word, "LIBUSB_ERROR_PIPE"));
        } else if (fr == fault::hang) {
            x.exchanges.push_back(line("READ after %08x: %s", c.word, "LIBUSB_ERROR_TIMEOUT"));
        } else if (fr == fault::unplug) {
            gone = true;
            x.exchanges.push_back(line("READ after %08x: %s", c.word, "LIBUSB_ERROR_NO_DEVICE"));
        } else if (fr == fault::zero_length) {
            char b[64];
            std::snprintf(b, sizeof b, "cmd %08x[%d] -> %08x (%d)", c.word, c.len, 0u, 0);
            x.exchanges.emplace_back(b);
        } else if (replies.empty()) {
            x.exchanges.push_back(line("READ after %08x: %s", c.word, "LIBUSB_ERROR_TIMEOUT"));
        } else {
            const std::uint32_t w = replies.front();
            replies.pop_front();
            if (fr == fault::overflow) {
                x.exchanges.push_back(line("READ after %08x: %s", c.word, "LIBUSB_ERROR_OVERFLOW"));
                continue;
            }
            const int n = fr == fault::short_data ? std::min(k.length, 4) : 4;
            const std::uint32_t mask = n >= 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1u;
            char b[64];
            std::snprintf(b, sizeof b, "cmd %08x[%d] -> %08x (%d)", c.word, c.len, w & mask, n);
            x.exchanges.emplace_back(b);
        }
    }
    return x;
}

// Frame `cnt` as the tool saves it, with `body_delivered` bytes of its body.
std::string frame(std::uint32_t cnt, int body_delivered = harness::known::body_len) {
    return harness::frame_file(cnt, 1, body_delivered);
}

using harness::same_file;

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

    // The exchanges, as the fault and the device's state after it decide.
    const expectation x = expect_for(at, k);

    run_spec s;
    s.devices[0].rules = {{at.ep, at.transfer, 1, k.f, k.length}};
    s.devices[0].scatter_gather = !split;
    if (at.ep != 0x81 && !x.streams) {
        // The stream never starts, and this row is not about the frame
        // reads' timeouts: each of them comes back at once with nothing
        // instead of waiting out its second (42 of them in a run).
        s.devices[0].rules.push_back({0x81, 0, -1, fault::zero_length});
    }
    const std::int64_t t0 = emu::now_ns();
    const run_result r = run(s);
    const std::int64_t elapsed = emu::now_ns() - t0;

    harness::expect_promise_kept(r, capture_dir, elapsed);

    EXPECT_EQ(harness::exchange_lines(r.out), x.exchanges);

    // A hung transfer is given up at its timeout: no earlier (give or take
    // the trip of the submission to the device), and not much later.
    if (k.f == fault::hang) {
        bool seen = false;
        const auto submits = emu::select(r.log, op::submit, at.ep);
        for (const emu::wire_event &d : emu::select(r.log, op::discard, at.ep)) {
            if (d.transfer != at.transfer) continue;
            for (const emu::wire_event &sub : submits) {
                if (sub.transfer == at.transfer && sub.status == 0) {
                    seen = true;
                    const std::int64_t timeout = at.ep == 0x81 ? 1000 : 2000;
                    EXPECT_GE((d.t_ns - sub.t_ns) / 1000000, timeout - 100);
                    EXPECT_LT((d.t_ns - sub.t_ns) / 1000000, timeout + harness::late_ms);
                }
            }
        }
        EXPECT_TRUE(seen) << "no discard of the hung transfer";
    }

    const std::string hand = harness::read_file(path("qx_hand.bin"));
    const std::string bg = harness::read_file(path("qx_bg.bin"));
    if (at.ep != 0x81) {
        // Faults on the command endpoints touch the frames only through the
        // start of the stream (command 6bb6b673 taken) and an unplug.
        if (x.streams) {
            EXPECT_TRUE(same_file(hand, frame(1))) << "palm frame";
            EXPECT_TRUE(same_file(bg, frame(2))) << "background frame";
            EXPECT_EQ(r.err, "");
        } else {
            const std::string zeros(harness::known::file_len, '\0');
            EXPECT_TRUE(same_file(hand, zeros)) << "palm frame";
            EXPECT_TRUE(same_file(bg, zeros)) << "background frame";
            EXPECT_EQ(harness::lines(r.err).size(), 2U) << r.err;
        }
        return;
    }

    const auto caps = harness::wire::captures(r.log);
    ASSERT_EQ(caps.size(), 2U);
    const bool palm = at.transfer < 2;
    const harness::wire::capture &hit = caps[palm ? 0 : 1];
    const std::string &file = palm ? hand : bg;
    const std::uint32_t cnt = palm ? 1 : 2;
    if (at.transfer % 2 == 0) {
        // A header read that brought no header: the search goes on.
        const bool header_came = k.f == fault::overflow;
        if (!header_came) {
            EXPECT_GE(hit.header_reads.size(), 2U) << "the search stopped at the faulted read";
        }
        // Nothing of the stream was lost: the next read finds the header and
        // the whole frame is saved.
        if (k.f == fault::hang || k.f == fault::zero_length || header_came) {
            EXPECT_TRUE(same_file(file, frame(cnt)));
        }
    } else {
        // A fault on the body read: the frame header found before it, and
        // whatever of the body arrived, zeros after it.
        int delivered = 0;
        if (k.f == fault::overflow) delivered = harness::known::body_len;
        if (k.f == fault::short_data) delivered = k.length;
        EXPECT_TRUE(same_file(file, frame(cnt, delivered)));
        EXPECT_EQ(hit.header_reads.size(), 1U);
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
