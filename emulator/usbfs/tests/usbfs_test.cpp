// The emulated usbfs node's own rules: several opens of one device and
// their claims of interface 0, seen by a libusb program other than the
// tool; and the recording of a session, URB by URB, as usbmon shows it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "device_description.h"
#include "child.h"
#include "device_spec.h"
#include "testbed.h"
#include "firmware.h"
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
        if (e.open == 1 && e.status != 0 && e.what != emu::op::reap) {
            EXPECT_EQ(e.status, EBUSY) << e.text();
            ++refused;
        }
    }
    EXPECT_EQ(refused, 4) << bed.log_text();
    EXPECT_EQ(emu::select(log, emu::op::refused).size(), 1u) << bed.log_text();
    // The two opens' commands that went through are on the wire, the refused one is not.
    EXPECT_EQ(harness::wire::frames_hex(harness::wire::of(bed)).size(), 2u) << bed.log_text();
}


// ------------------------------------------------------------ recording

struct recording_case {
    const char *name;
    emu::device_spec device;
    int status;               // a completion with this status must be in the recording
    std::uint32_t urb_len;    // and a submission of this length
};

void PrintTo(const recording_case &c, std::ostream *os) { *os << c.name; }

emu::device_spec with_rule(emu::rule r) {
    emu::device_spec d;
    d.rules = {r};
    return d;
}

// A body shorter than the first piece of the split read.
emu::device_spec short_body_split() {
    emu::device_spec d;
    d.scatter_gather = false;
    d.body_len = 10000;
    return d;
}

const recording_case recording_cases[] = {
    {"plain", {}, 0, 40000},
    // libusb's timeout: the URB is discarded and completes with -ENOENT.
    {"timeout", with_rule({0x81, 0, 1, emu::fault::hang}), -ENOENT, 64},
    {"stall", with_rule({0x82, 1, 1, emu::fault::stall}), -EPIPE, 4096},
    {"babble", with_rule({0x82, 2, 1, emu::fault::overflow}), -EOVERFLOW, 4096},
    {"unplug", with_rule({0x82, 3, 1, emu::fault::unplug}), -ESHUTDOWN, 4096},
    // A body read split into URBs, the rest cancelled after a short piece.
    {"split", short_body_split(), -ECONNRESET, 16384},
};

class session_recording : public harness::tool_test, public ::testing::WithParamInterface<recording_case> {};

std::string where(const usbmon::record &r) { return "record " + std::to_string(r.number) + ": " + r.text(); }

// Every URB is in the recording as usbmon shows it: its submission (length,
// OUT bytes) and its completion (status, actual length, IN bytes) in the
// order they happened, paired by one non-zero id, on the device's bus and
// address; the configurations and halts that went through as the standard
// control requests; and the files written keep all of it. (What the records
// hold is checked against the console and the frame files by every run's
// checker, which reads nothing else of the device's traffic.)
TEST_P(session_recording, holds_every_urb_as_usbmon_shows_it) {
    harness::run_spec spec;
    spec.devices = {GetParam().device};
    const harness::run_result r = run(spec);
    const std::vector<usbmon::record> &recs = r.recording.records;

    std::vector<const usbmon::record *> bulk;
    std::vector<std::string> control;
    std::map<std::uint64_t, int> open_ids;   // id -> 'S' seen, no 'C' yet
    bool status_seen = false, len_seen = false;
    for (const usbmon::record &rec : recs) {
        EXPECT_EQ(rec.bus, 1) << where(rec);
        EXPECT_EQ(rec.device, 2) << where(rec);
        EXPECT_NE(rec.id, 0u) << where(rec);
        if (rec.type == 'S') {
            EXPECT_EQ(open_ids.count(rec.id), 0u) << "id used twice, " << where(rec);
            open_ids[rec.id] = 1;
            EXPECT_EQ(rec.status, -EINPROGRESS) << where(rec);
        } else {
            ASSERT_EQ(rec.type, 'C') << where(rec);
            EXPECT_EQ(open_ids.erase(rec.id), 1u) << "completed, not submitted: " << where(rec);
        }
        if (rec.xfer == usbmon::control) {
            EXPECT_EQ(rec.ep, 0x00) << where(rec);
            if (rec.type == 'S') {
                EXPECT_TRUE(rec.has_setup) << where(rec);
                control.push_back(harness::hex(emu::bytes(rec.setup.begin(), rec.setup.end())));
            }
            continue;
        }
        ASSERT_EQ(rec.xfer, usbmon::bulk) << where(rec);
        bulk.push_back(&rec);
        status_seen = status_seen || (rec.type == 'C' && rec.status == GetParam().status);
        len_seen = len_seen || (rec.type == 'S' && rec.urb_len == GetParam().urb_len);
    }
    EXPECT_TRUE(open_ids.empty()) << open_ids.size() << " URBs never completed";
    EXPECT_TRUE(status_seen) << "no completion with status " << GetParam().status;
    EXPECT_TRUE(len_seen) << "no submission of " << GetParam().urb_len << " bytes";

    // The records are stamped on the trace's clock (CLOCK_MONOTONIC plus
    // the recording's offset): each trace event lies between the records
    // written before it and those written after it.
    std::int64_t last_ns = 0;
    for (const usbmon::record &rec : recs) {
        const std::int64_t t = r.recording.monotonic_ns(usbmon::time_ns(rec));
        EXPECT_GE(t, last_ns) << "out of order: " << where(rec);
        last_ns = t;
    }
    std::size_t reaps = 0;
    for (const emu::wire_event &e : r.log) {
        ASSERT_LE(e.records, recs.size()) << e.text();
        if (e.records > 0) {
            EXPECT_LE(r.recording.monotonic_ns(usbmon::time_ns(recs[e.records - 1])), e.t_ns)
                << e.text() << " before " << where(recs[e.records - 1]);
        }
        if (e.records < recs.size()) {
            // A record's time is rounded down to the microsecond.
            EXPECT_GE(r.recording.monotonic_ns(usbmon::time_ns(recs[e.records])) + 1000, e.t_ns)
                << e.text() << " after " << where(recs[e.records]);
        }
        if (e.what == emu::op::reap) ++reaps;
    }
    EXPECT_GT(reaps, 0u) << "no reap in the trace";

    // Configurations 2 and 1 selected; the halts of 0x03 and 0x82 cleared
    // (not once the device is gone).
    std::vector<std::string> want_control = {"0009020000000000", "0009010000000000"};
    for (const emu::wire_event &e : emu::select(r.log, emu::op::clear_halt)) {
        if (e.status == 0) want_control.push_back(e.ep == 0x03 ? "0201000003000000" : "0201000082000000");
    }
    EXPECT_EQ(control, want_control);

    // What the files hold.
    std::string error;
    ASSERT_TRUE(r.recording.save(dir + "/saved", error)) << error;
    usbmon::capture back;
    ASSERT_TRUE(usbmon::read(dir + "/saved/session.pcap", back, error)) << error;
    EXPECT_EQ(back.link_type, usbmon::link_mmapped);
    ASSERT_EQ(back.records.size(), recs.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const usbmon::record &a = recs[i], &b = back.records[i];
        EXPECT_TRUE(a.type == b.type && a.id == b.id && a.xfer == b.xfer && a.ep == b.ep && a.status == b.status &&
                    a.urb_len == b.urb_len && a.data == b.data && a.setup == b.setup && a.has_setup == b.has_setup)
            << "written " << where(a) << "\nread    " << where(b);
    }
    usbmon::description desc;
    ASSERT_TRUE(usbmon::read_description(dir + "/saved/device.umockdev", desc, error)) << error;
    EXPECT_EQ(desc.busnum, 1);
    EXPECT_EQ(desc.devnum, 2);
    EXPECT_EQ(desc.devname, "/dev/bus/usb/001/002");
    EXPECT_EQ(desc.descriptors, emu::firmware_descriptors(GetParam().device));
}

INSTANTIATE_TEST_SUITE_P(cases, session_recording, ::testing::ValuesIn(recording_cases), harness::by_name());

}  // namespace

namespace {

// A device the test bed cannot set up stops the set-up, naming its node
// and the cause, instead of leaving a program a node that is not the
// device; a device added after it is set up as usual.
TEST(usbfs, a_device_that_cannot_be_set_up_stops_the_set_up) {
    emu::testbed bed;
    // A folder in the way of the node, which cannot be made then.
    const std::string in_the_way = bed.root_dir() + "/dev/bus/usb/001/002";
    ASSERT_TRUE(std::filesystem::create_directories(in_the_way + "/kept"));
    try {
        bed.add(emu::device_spec{});
        ADD_FAILURE() << "a device without its node was added";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("/dev/bus/usb/001/002: making its node: "), std::string::npos)
            << e.what();
    }
    emu::node_options node;
    node.devnum = 3;
    ASSERT_EQ(bed.add(emu::make_firmware(emu::device_spec{}), node), 0);
    EXPECT_EQ(bed.node_path(0), "/dev/bus/usb/001/003");
    emu::child_options o;
    o.argv = {TWO_OPENS};
    emu::child c(bed, o);
    c.close_stdin();
    EXPECT_EQ(c.wait(30000), 0) << c.err();
    EXPECT_EQ(harness::lines(c.out()).back(), "c claim: ok") << c.out();
}

}  // namespace
