// Reliability under device faults: every transfer of a typical run, with
// every fault the device can give there. Whatever happens, the run ends
// within its timeouts with exit 0, one console line per command exchange,
// complete frame files holding what the wire delivered, the halts of 0x03
// and 0x82 cleared and the closing command tried: every line and byte as
// the wire shows the device behaved. The run's recording with the frames
// blanked keeps nothing of the pictures and replays as the run went. What
// each fault does to the device itself is the device's business
// (device_test.cpp).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>
#include <unordered_set>

#include <sys/stat.h>

#include "firmware.h"
#include "harness.h"
#include "replay.h"
#include "usbmon_capture.h"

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

// The faults whose end depends on the packet size: babble, which fills the
// read where the data ends, and a zero-length packet.
std::vector<kind> packet_kinds() { return {{fault::overflow, 0, "overflow"}, {fault::zero_length, 0, "zero_length"}}; }

// A fault at a transfer, at a speed.
using row = std::tuple<point, kind, emu::bus_speed>;

// High speed's rows keep their names; the other speeds' end with the speed.
std::string speed_suffix(emu::bus_speed speed) {
    return speed == emu::bus_speed::high ? "" : std::string("_at_") + emu::facts_of(speed).name + "_speed";
}

std::string row_name(const ::testing::TestParamInfo<row> &p) {
    const point &at = std::get<0>(p.param);
    char b[64];
    std::snprintf(b, sizeof b, "ep%02x_t%d_%s", at.ep, at.transfer, std::get<1>(p.param).name.c_str());
    return b + speed_suffix(std::get<2>(p.param));
}

constexpr emu::bus_speed other_speeds[] = {emu::bus_speed::full, emu::bus_speed::super};

using harness::wire::capture;
using harness::wire::transfer;

// Whether a header read brought a frame header that libusb counts: at
// least 28 bytes starting with the magic, ended well or by babble.
bool brought_header(const transfer &t) {
    const std::uint8_t *m = harness::known::magic;
    return t.received >= harness::known::header_len && std::equal(m, m + 4, t.data.begin()) &&
           (t.status == 0 || t.status == -EOVERFLOW || t.status == -EREMOTEIO);
}

// Every stretch of 8 bytes of the two frames' bodies (the palm's and the
// background's) that holds at least 3 different byte values, as a number:
// a copy of the recording that holds one of them holds part of a picture.
const std::unordered_set<std::uint64_t> &body_stretches() {
    static const std::unordered_set<std::uint64_t> stretches = [] {
        std::unordered_set<std::uint64_t> out;
        for (const std::uint32_t cnt : {1U, 2U}) {
            const std::string body = harness::frame_file(cnt).substr(harness::known::header_len);
            for (std::size_t i = 0; i + 8 <= body.size(); ++i) {
                const auto from = body.begin() + static_cast<long>(i);
                if (std::set<char>(from, from + 8).size() < 3) continue;
                std::uint64_t w = 0;
                std::memcpy(&w, body.data() + i, 8);
                out.insert(w);
            }
        }
        return out;
    }();
    return stretches;
}

class blanked_copy : public harness::tool_test {
protected:
    // The run's recording with the frames blanked (usbmon_filter
    // --blank-frames): no stretch of a body left in it, no more bytes of
    // the frame reads than the console shows, and (with `replay`) a replay
    // of it gives the run's console and exit status.
    void check_blanked_copy(const run_result &r, bool replay = true);
};

class fault_matrix : public blanked_copy, public ::testing::WithParamInterface<row> {
protected:
    // `split`: the device has no scatter-gather, so libusb splits the body
    // read into URBs of 16384, 16384 and 7232 bytes.
    void run_and_check(bool split);
};

void blanked_copy::check_blanked_copy(const run_result &r, bool replay) {
    const std::string recorded = dir + "/recorded", blanked = dir + "/blanked";
    std::string error;
    ASSERT_TRUE(r.recording.save(recorded, error)) << error;
    ASSERT_EQ(r.recording.devices.size(), 1U);
    std::size_t kept = 0, total = 0;
    ASSERT_EQ(mkdir(blanked.c_str(), 0700), 0);
    ASSERT_TRUE(usbmon::filter(recorded + "/session.pcap", blanked + "/session.pcap", r.recording.devices[0].bus,
                               r.recording.devices[0].device, kept, total, error, true))
        << error;
    harness::write_file(blanked + "/device.umockdev", r.recording.description);

    // The whole file, record headers included.
    const std::string file = harness::read_file(blanked + "/session.pcap");
    const std::unordered_set<std::uint64_t> &stretches = body_stretches();
    std::size_t found = 0, first = 0;
    for (std::size_t i = 0; i + 8 <= file.size(); ++i) {
        std::uint64_t w = 0;
        std::memcpy(&w, file.data() + i, 8);
        if (stretches.count(w) != 0 && found++ == 0) first = i;
    }
    EXPECT_EQ(found, 0U) << "stretches of a body left in the blanked copy, the first at byte " << first;
    // Of the frame reads, the magic of the headers aside, no more than the
    // tool prints of each capture: the counter's 4 bytes and the type.
    usbmon::capture cap;
    ASSERT_TRUE(usbmon::read(blanked + "/session.pcap", cap, error)) << error;
    std::size_t left = 0;
    for (const usbmon::record &rec : cap.records) {
        if (!usbmon::holds_frame_data(rec)) continue;
        const bool header = rec.data.size() >= harness::known::header_len &&
                            std::equal(harness::known::magic, harness::known::magic + 4, rec.data.begin());
        for (std::size_t i = header ? sizeof harness::known::magic : 0; i < rec.data.size(); ++i) {
            left += rec.data[i] != 0 ? 1U : 0U;
        }
    }
    std::size_t saved_lines = 0;
    for (const std::string &l : harness::lines(r.out)) saved_lines += l.rfind("saved ", 0) == 0 ? 1U : 0U;
    EXPECT_LE(left, 5 * saved_lines) << "bytes of the frames left that the console does not show";
    if (!replay) return;

    // The replay, in this test's folder as the run was: its frame files
    // hold zeros now, its console and status are the run's.
    emu::recording_load rec = emu::load_recording(blanked);
    ASSERT_TRUE(rec.model) << rec.error;
    const emu::replay_model &model = *rec.model;
    emu::testbed bed;
    bed.add(std::move(rec.model), rec.node);
    emu::child c(bed, options());
    c.write_stdin("\n");
    c.close_stdin();
    const int status = c.wait(120000);
    remember(c, bed);
    EXPECT_EQ(model.mismatch(), "");
    EXPECT_EQ(status, r.status) << c.err();
    EXPECT_EQ(harness::lines(c.out()), harness::lines(r.out));
}

TEST_P(fault_matrix, run_keeps_its_promise_and_the_fault_has_its_consequences) { run_and_check(false); }

void fault_matrix::run_and_check(bool split) {
    const point &at = std::get<0>(GetParam());
    const kind &k = std::get<1>(GetParam());
    const emu::bus_speed speed = std::get<2>(GetParam());
    SCOPED_TRACE(k.name + " on the " + at.what + (split ? ", split into URBs" : "") + " at " +
                 emu::facts_of(speed).name + " speed");

    run_spec s;
    s.devices[0].speed = speed;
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
    bool searched = false;   // a read that brought no header
    for (std::size_t c = 0; c < caps.size(); ++c) {
        const std::vector<transfer> &reads = caps[c].header_reads;
        searched = searched || reads.size() != 1 || !brought_header(reads[0]);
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

    // Its copy without the pictures. Replayed when a search read more than
    // its header: a run whose searches each found the header at once
    // blanks and replays as the happy path's recording does (replay_test).
    check_blanked_copy(r, searched);
}

INSTANTIATE_TEST_SUITE_P(every_transfer, fault_matrix,
                         ::testing::Combine(::testing::ValuesIn(points()), ::testing::ValuesIn(kinds()),
                                            ::testing::Values(emu::bus_speed::high)),
                         row_name);

// The palm capture's header and body reads.
std::vector<point> palm_frame_reads() {
    std::vector<point> out;
    for (const point &p : points()) {
        if (p.ep == 0x81 && p.transfer < 2) out.push_back(p);
    }
    return out;
}

// The faults that meet the packet size, on the frame reads, at full speed
// (64-byte packets) and at SuperSpeed (1024).
INSTANTIATE_TEST_SUITE_P(at_each_speed, fault_matrix,
                         ::testing::Combine(::testing::ValuesIn(palm_frame_reads()), ::testing::ValuesIn(packet_kinds()),
                                            ::testing::ValuesIn(other_speeds)),
                         row_name);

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
                         ::testing::Combine(::testing::ValuesIn(body_reads()), ::testing::ValuesIn(kinds()),
                                            ::testing::Values(emu::bus_speed::high)),
                         row_name);

// The last piece, 7232 bytes, is a whole number of 64-byte packets and not
// of 1024-byte ones.
INSTANTIATE_TEST_SUITE_P(body_reads_at_each_speed, split_body_read,
                         ::testing::Combine(::testing::Values(body_reads()[0]), ::testing::ValuesIn(packet_kinds()),
                                            ::testing::ValuesIn(other_speeds)),
                         row_name);

// ------------------------------------------------------------ at each speed

// A device whose frames meet the packet size, and how the palm capture's
// read that the packets decide ends at each speed (full, high, super: the
// order of bus_speed, which indexes the columns).
struct speed_variant {
    const char *name;
    void (*set)(emu::device_spec &);
    int transfer;      // the read on 0x81: 0 the header read (64 bytes), 1 the body read (40,000)
    int status[3];
    int received[3];
    // What the palm file holds after its header: `pad` bytes of the header's
    // padding, then the frame's body from byte `body_from` on, zeros after
    // what the device sent. Where it is not the frame's body, the file is
    // not the picture the device took, whatever the console says.
    int pad[3] = {0, 0, 0};
    int body_from[3] = {0, 0, 0};
    // Whether the background capture finds its frame's header.
    bool background_found[3] = {true, true, true};
};

void PrintTo(const speed_variant &v, std::ostream *os) { *os << v.name; }

const speed_variant speed_variants[] = {
    // 38,428 bytes end in a short packet at every speed.
    {"happy_path", [](emu::device_spec &) {}, 1, {0, 0, 0}, {38428, 38428, 38428}},
    // 40,000 bytes are whole 64-byte packets: the read ends full, and the
    // body's last 5000 bytes, 79 packets, fill the background capture's 20
    // header reads: its frame is missed. At 512 and 1024 the packet that
    // does not fit whole is babble, the rest of it lost, and the 9 or 4
    // packets left come before the background frame's header.
    {"body_longer_than_the_read", [](emu::device_spec &d) { d.body_len = 45000; }, 1,
     {0, -EOVERFLOW, -EOVERFLOW}, {40000, 40000, 40000}, {0, 0, 0}, {0, 0, 0}, {false, true, true}},
    // 38,912 bytes are whole packets at every speed: a zero-length packet
    // ends the body.
    {"frame_on_a_packet_boundary", [](emu::device_spec &d) { d.body_len = 38912; }, 1, {0, 0, 0},
     {38912, 38912, 38912}},
    // A 512-byte header packet: babble in the 64-byte header read at high
    // speed and SuperSpeed, the rest of the packet lost; at full speed it
    // comes in 64-byte packets, and the body read takes the header's last
    // 448 bytes first: they stand in the file where the body begins, no
    // word said.
    {"header_read_meets_a_longer_packet", [](emu::device_spec &d) { d.header_len = 512; }, 0,
     {0, -EOVERFLOW, -EOVERFLOW}, {64, 64, 64}, {448, 0, 0}},
    // The body right behind the header in the same packets: the header's
    // packet is a whole one. At full speed it fills the header read, whose
    // 36 body bytes never reach the file; above it, it overflows the read
    // and the rest of the packet is lost: the body in the file begins 36,
    // 484 or 996 bytes late (standard error says that fewer came).
    {"header_packet_carries_the_body_start", [](emu::device_spec &d) { d.header_joins_body = true; }, 0,
     {0, -EOVERFLOW, -EOVERFLOW}, {64, 64, 64}, {0, 0, 0}, {36, 484, 996}},
};

using speed_row = std::tuple<speed_variant, emu::bus_speed>;

class session_at_each_speed : public blanked_copy, public ::testing::WithParamInterface<speed_row> {};

// The tool's whole session against the device at a speed, judged as every
// run is; the read that the packets decide ends as the bus's rules say;
// the recording's description names the speed, and the recording replays
// at it.
TEST_P(session_at_each_speed, keeps_its_promise_and_the_packets_end_the_reads) {
    const speed_variant &v = std::get<0>(GetParam());
    const emu::bus_speed speed = std::get<1>(GetParam());
    const std::size_t at = static_cast<std::size_t>(speed);
    run_spec s;
    s.devices[0].speed = speed;
    v.set(s.devices[0]);
    const std::int64_t t0 = emu::now_ns();
    const run_result r = run(s);
    harness::expect_promise_kept(r, capture_dir, emu::now_ns() - t0);

    const std::vector<transfer> reads = harness::wire::transfers(harness::wire::of(r), 0x81);
    ASSERT_GT(reads.size(), static_cast<std::size_t>(v.transfer)) << r.wire;
    EXPECT_EQ(reads[static_cast<std::size_t>(v.transfer)].status, v.status[at]) << r.wire;
    EXPECT_EQ(reads[static_cast<std::size_t>(v.transfer)].received, v.received[at]) << r.wire;

    std::string body(static_cast<std::size_t>(v.pad[at]), static_cast<char>(emu::header_pad));
    const emu::bytes frame = emu::frame_body(1, harness::known::body_len);
    body.append(frame.begin() + v.body_from[at], frame.end());
    body.resize(harness::known::body_len, '\0');
    EXPECT_TRUE(harness::same_file(harness::read_file(path("qx_hand.bin")),
                                   harness::frame_file(1).substr(0, harness::known::header_len) + body));

    EXPECT_EQ(r.out.find(harness::saved_background) != std::string::npos, v.background_found[at]) << r.out;

    const char *const sysfs_speed[] = {"12", "480", "5000"};
    EXPECT_NE(r.recording.description.find(std::string("A: speed=") + sysfs_speed[at] + "\\n\n"),
              std::string::npos)
        << r.recording.description;
    check_blanked_copy(r);
    emu::recording_load rec = emu::load_recording(dir + "/recorded");
    ASSERT_TRUE(rec.model) << rec.error;
    const int packet[] = {64, 512, 1024};
    EXPECT_EQ(rec.model->speed(), speed);
    EXPECT_EQ(rec.model->packet_size(), packet[at]);
}

std::string speed_row_name(const ::testing::TestParamInfo<speed_row> &p) {
    return std::string(std::get<0>(p.param).name) + "_at_" + emu::facts_of(std::get<1>(p.param)).name + "_speed";
}

INSTANTIATE_TEST_SUITE_P(speeds, session_at_each_speed,
                         ::testing::Combine(::testing::ValuesIn(speed_variants),
                                            ::testing::Values(emu::bus_speed::full, emu::bus_speed::high,
                                                              emu::bus_speed::super)),
                         speed_row_name);

// A header search that finds nothing and ends with a short read: the
// counter and the type the tool prints come partly from that read and
// partly from the one before it, bytes the short read left in the buffer.
// The blanked copy keeps each where it came from, and replays to the same
// console.
TEST_F(blanked_copy, of_a_search_ending_in_a_short_read_replays_as_the_run_did) {
    // Packet k's byte i; none begins with the magic.
    const auto byte_of = [](unsigned k, unsigned i) { return static_cast<std::uint8_t>(0x20 + k * 5 + i); };
    run_spec s;
    std::vector<emu::bytes> &prefix = s.devices[0].prefix;
    const unsigned before_last = harness::known::header_reads_max - 2;
    for (unsigned k = 0; k <= before_last; ++k) {
        emu::bytes p(64);
        for (unsigned i = 0; i < p.size(); ++i) p[i] = byte_of(k, i);
        prefix.push_back(p);
    }
    prefix.push_back({0x20, 0x21, 0x22, 0x23, 0xA4, 0xA5});
    const run_result r = run(s);
    // The first search's 20 reads are the prefix's packets: its counter's
    // two low bytes from the short last, its two high ones and its type
    // from the one before.
    const std::uint32_t cnt = 0xA4U | 0xA5U << 8 | std::uint32_t{byte_of(before_last, 6)} << 16 |
                              std::uint32_t{byte_of(before_last, 7)} << 24;
    const std::string palm = std::string("saved ") + harness::capture_subdir + "/qx_hand.bin (cnt=" +
                             std::to_string(cnt) + " type=" + std::to_string(byte_of(before_last, 12)) + ")";
    EXPECT_NE(r.out.find(palm), std::string::npos) << r.out;
    check_blanked_copy(r);
}

}  // namespace
