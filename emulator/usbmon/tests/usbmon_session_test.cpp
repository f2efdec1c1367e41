// The one reader of a usbmon session (usbmon_session.h) on records made by
// hand: how records pair into URBs, what a setup packet asks, which device
// is ours, where the device went; then the checker's transfers and the
// replay, which read a capture only through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "harness.h"
#include "replay.h"
#include "usbmon_session.h"

namespace {

using usbmon::record;

record rec(char type, std::uint64_t id, std::uint8_t ep, std::uint32_t len, std::int32_t status = 0,
           std::vector<std::uint8_t> data = {}, std::uint8_t device = 2, std::uint16_t bus = 1) {
    record r;
    r.type = type;
    r.id = id;
    r.xfer = usbmon::bulk;
    r.ep = ep;
    r.bus = bus;
    r.device = device;
    r.urb_len = len;
    r.status = type == 'S' ? -EINPROGRESS : status;
    r.data = std::move(data);
    r.data_len = static_cast<std::uint32_t>(r.data.size());
    r.xfer_flags = (ep & 0x80) != 0 ? 0x200 : 0;
    return r;
}

record control(char type, std::uint64_t id, std::array<std::uint8_t, 8> setup, std::int32_t status = 0,
               std::vector<std::uint8_t> data = {}, std::uint8_t device = 2) {
    record r = rec(type, id, type == 'S' && (setup[0] & 0x80) != 0 ? 0x80 : 0x00, 0, status, std::move(data), device);
    r.xfer = usbmon::control;
    r.has_setup = type == 'S';
    if (type == 'S') r.setup = setup;
    r.urb_len = type == 'S' ? static_cast<std::uint32_t>(setup[6] | setup[7] << 8)
                            : static_cast<std::uint32_t>(r.data.size());
    return r;
}

// Numbers the records and stamps one every millisecond from 1000 s.
std::vector<record> capture(std::vector<record> v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i].number = i + 1;
        v[i].ts_sec = 1000;
        v[i].ts_usec = static_cast<std::int32_t>(i * 1000);
    }
    return v;
}

const char *request_name(usbmon::request r) {
    switch (r) {
    case usbmon::request::none: return "-";
    case usbmon::request::set_configuration: return "SET_CONFIGURATION";
    case usbmon::request::clear_halt: return "CLEAR_HALT";
    case usbmon::request::get_descriptor: return "GET_DESCRIPTOR";
    case usbmon::request::other_standard: return "STANDARD";
    case usbmon::request::class_or_vendor: return "CLASS_OR_VENDOR";
    }
    return "?";
}

// "S3-C4 81 in t0 len=64 actual=28 status=0 data=1b1b" per URB: its
// records, endpoint, direction, transfer, lengths, status, data (8 bytes
// at most), and for a control URB its request, value and index.
std::string brief(const usbmon::urb &u) {
    char b[200];
    std::string s = (u.submitted ? "S" + std::to_string(u.s.number) : "") + "-" +
                    (u.ended ? std::string(1, u.e.type) + std::to_string(u.e.number) : "");
    std::snprintf(b, sizeof b, " %02x %s t%d len=%u actual=%u status=%d", u.ep(), u.in() ? "in" : "out", u.transfer,
                  u.length(), u.actual(), u.status());
    s += b;
    if (u.xfer() == usbmon::control) {
        std::snprintf(b, sizeof b, " %s value=%04x index=%04x", request_name(u.what), u.setup.value, u.setup.index);
        s += b;
    }
    const std::vector<std::uint8_t> d = u.data();
    if (!d.empty()) {
        s += " data=" + harness::hex(emu::bytes(d.begin(), d.begin() + static_cast<long>(std::min<std::size_t>(d.size(), 8))));
    }
    return s;
}

struct pairing_case {
    const char *name;
    std::vector<record> records;
    std::vector<std::string> urbs;   // `brief` of each URB, in order
    std::string events;              // each record as "s0" (submission of URB 0) or "e0"
    int gone = -1;                   // the event where the device went (-1: it stayed)
};

void PrintTo(const pairing_case &c, std::ostream *os) { *os << c.name; }

class session_pairing : public ::testing::TestWithParam<pairing_case> {};

TEST_P(session_pairing, pairs_each_end_with_its_submission) {
    const usbmon::session s = usbmon::read_session(capture(GetParam().records));
    std::vector<std::string> got;
    for (const usbmon::urb &u : s.urbs) got.push_back(brief(u));
    EXPECT_EQ(got, GetParam().urbs);
    std::string events;
    for (const usbmon::event &e : s.events) events += (events.empty() ? "" : " ") + std::string(e.end ? "e" : "s") + std::to_string(e.urb);
    EXPECT_EQ(events, GetParam().events);
    EXPECT_EQ(s.unplugged() ? static_cast<int>(s.gone) : -1, GetParam().gone);
}

const std::array<std::uint8_t, 8> set_config_258 = {0x00, 0x09, 0x02, 0x01, 0, 0, 0, 0};
const std::array<std::uint8_t, 8> clear_halt_82 = {0x02, 0x01, 0x00, 0x00, 0x82, 0x00, 0, 0};
const std::array<std::uint8_t, 8> clear_other_feature = {0x02, 0x01, 0x01, 0x00, 0x82, 0x00, 0, 0};
const std::array<std::uint8_t, 8> vendor_request = {0x40, 0x09, 0x00, 0x00, 0, 0, 0, 0};
const std::array<std::uint8_t, 8> get_device_descriptor = {0x80, 0x06, 0x00, 0x01, 0, 0, 18, 0};

std::vector<std::uint8_t> device_descriptor(int vendor) {
    std::vector<std::uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 1};
    d[8] = static_cast<std::uint8_t>(vendor);
    d[9] = static_cast<std::uint8_t>(vendor >> 8);
    return d;
}

record split_piece(std::uint64_t id, std::uint32_t len, bool more) {
    record r = rec('S', id, 0x81, len);
    if (more) r.xfer_flags |= 0x0001;   // URB_SHORT_NOT_OK: libusb's mark on all but a split read's last piece
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    cases, session_pairing,
    ::testing::Values(
        // Two URBs under way on one endpoint end in the other order: each end
        // goes with its own id, not with the endpoint's oldest submission.
        pairing_case{"ends_paired_by_id",
                     {rec('S', 1, 0x81, 64), rec('S', 2, 0x81, 64), rec('C', 2, 0x81, 10, -EPIPE, std::vector<std::uint8_t>(10, 0x1b)),
                      rec('C', 1, 0x81, 64, 0, std::vector<std::uint8_t>(64, 0x2c))},
                     {"S1-C4 81 in t0 len=64 actual=64 status=0 data=2c2c2c2c2c2c2c2c",
                      "S2-C3 81 in t1 len=64 actual=10 status=-32 data=1b1b1b1b1b1b1b1b"},
                     "s0 s1 e1 e0"},
        // The kernel reuses a freed URB's address: an end belongs to the
        // latest submission of its id.
        pairing_case{"reused_ids",
                     {rec('S', 7, 0x03, 4, 0, {1, 2, 3, 4}), rec('C', 7, 0x03, 4), rec('S', 7, 0x82, 4096),
                      rec('C', 7, 0x82, 4, 0, {5, 6, 7, 8})},
                     {"S1-C2 03 out t0 len=4 actual=4 status=0 data=01020304",
                      "S3-C4 82 in t0 len=4096 actual=4 status=0 data=05060708"},
                     "s0 e0 s1 e1"},
        // An end the capture lost (usbmon drops records when its buffer is
        // full): the id's next submission takes the end that follows.
        pairing_case{"end_lost_from_the_capture",
                     {rec('S', 7, 0x82, 4096), rec('S', 7, 0x82, 64), rec('C', 7, 0x82, 2, 0, {5, 6})},
                     {"S1- 82 in t0 len=4096 actual=0 status=-115", "S2-C3 82 in t1 len=64 actual=2 status=0 data=0506"},
                     "s0 s1 e1"},
        // An 'E' ends the submission the host controller refused; it is no
        // URB of its own. An end whose submission came before the capture is.
        pairing_case{"error_ends_its_submission",
                     {rec('C', 9, 0x82, 4, 0, {1, 2, 3, 4}), rec('S', 3, 0x03, 4, 0, {9, 9, 9, 9}), rec('E', 3, 0x03, 0, -ENOMEM),
                      rec('S', 4, 0x03, 4, 0, {9, 9, 9, 8})},
                     {"-C1 82 in t-1 len=0 actual=4 status=0 data=01020304",
                      "S2-E3 03 out t0 len=4 actual=0 status=-12 data=09090909",
                      "S4- 03 out t1 len=4 actual=0 status=-115 data=09090908"},
                     "e0 s1 e1 s2"},
        // IN data comes with the completion, as long as the actual length
        // (a short snap length's cut filled with zeros); OUT data with the
        // submission; the buffer's length is not the actual one.
        pairing_case{"direction_lengths_and_data",
                     {rec('S', 1, 0x02, 8, 0, {1, 2, 3, 4, 5, 6, 7, 8}), rec('C', 1, 0x02, 6),
                      rec('S', 2, 0x82, 4096), rec('C', 2, 0x82, 6, 0, {0xaa, 0xbb})},
                     {"S1-C2 02 out t0 len=8 actual=6 status=0 data=0102030405060708",
                      "S3-C4 82 in t0 len=4096 actual=6 status=0 data=aabb00000000"},
                     "s0 e0 s1 e1"},
        // The setup packet, little-endian: what each request is and asks.
        pairing_case{"setup_decoded",
                     {control('S', 1, set_config_258), control('C', 1, {}), control('S', 2, clear_halt_82),
                      control('C', 2, {}, -EPIPE), control('S', 3, clear_other_feature), control('S', 4, vendor_request),
                      control('S', 5, get_device_descriptor)},
                     {"S1-C2 00 out t0 len=0 actual=0 status=0 SET_CONFIGURATION value=0102 index=0000",
                      "S3-C4 00 out t1 len=0 actual=0 status=-32 CLEAR_HALT value=0000 index=0082",
                      "S5- 00 out t2 len=0 actual=0 status=-115 STANDARD value=0001 index=0082",
                      "S6- 00 out t3 len=0 actual=0 status=-115 CLASS_OR_VENDOR value=0000 index=0000",
                      "S7- 80 in t0 len=18 actual=0 status=-115 GET_DESCRIPTOR value=0100 index=0000"},
                     "s0 e0 s1 e1 s2 s3 s4"},
        // A read libusb split: its pieces are one transfer, the next read another.
        pairing_case{"split_read_is_one_transfer",
                     {split_piece(1, 16384, true), split_piece(2, 16384, true), split_piece(3, 7232, false),
                      split_piece(4, 64, false), rec('S', 5, 0x03, 4)},
                     {"S1- 81 in t0 len=16384 actual=0 status=-115", "S2- 81 in t0 len=16384 actual=0 status=-115",
                      "S3- 81 in t0 len=7232 actual=0 status=-115", "S4- 81 in t1 len=64 actual=0 status=-115",
                      "S5- 03 out t0 len=4 actual=0 status=-115"},
                     "s0 s1 s2 s3 s4"},
        // A split read's first piece refused: libusb submits no more of it,
        // so the next read on the endpoint is a transfer of its own.
        pairing_case{"refused_piece_ends_its_transfer",
                     {split_piece(1, 16384, true), rec('E', 1, 0x81, 0, -ENOMEM), split_piece(2, 64, false)},
                     {"S1-E2 81 in t0 len=16384 actual=0 status=-12", "S3- 81 in t1 len=64 actual=0 status=-115"},
                     "s0 e0 s1"},
        // The device gone from under a URB: -ESHUTDOWN, or -ENODEV from a
        // host controller that says so; a stall is no unplug.
        pairing_case{"nodev_is_an_unplug",
                     {rec('S', 1, 0x82, 64), rec('C', 1, 0x82, 0, -EPIPE), rec('S', 2, 0x81, 64), rec('C', 2, 0x81, 0, -ENODEV),
                      rec('S', 3, 0x82, 64), rec('C', 3, 0x82, 0, -ESHUTDOWN)},
                     {"S1-C2 82 in t0 len=64 actual=0 status=-32", "S3-C4 81 in t0 len=64 actual=0 status=-19",
                      "S5-C6 82 in t1 len=64 actual=0 status=-108"},
                     "s0 e0 s1 e1 s2 e2", 3},
        pairing_case{"shutdown_is_an_unplug",
                     {rec('S', 1, 0x81, 64), rec('C', 1, 0x81, 0, -ESHUTDOWN)},
                     {"S1-C2 81 in t0 len=64 actual=0 status=-108"},
                     "s0 e0", 1}),
    harness::by_name{});

// ------------------------------------------------------------ which device is ours

struct choice_case {
    const char *name;
    std::vector<record> records;
    usbmon::choice want;
    int bus, device;
    usbmon::chosen_by how;
};

void PrintTo(const choice_case &c, std::ostream *os) { *os << c.name; }

class device_choice : public ::testing::TestWithParam<choice_case> {};

TEST_P(device_choice, follows_the_one_rule) {
    const usbmon::session s = usbmon::read_session(capture(GetParam().records), GetParam().want);
    EXPECT_EQ(s.bus, GetParam().bus);
    EXPECT_EQ(s.device, GetParam().device);
    EXPECT_EQ(static_cast<int>(s.how), static_cast<int>(GetParam().how));
    // Only that device's records are in the session.
    for (const usbmon::urb &u : s.urbs) {
        EXPECT_EQ(u.first().device, GetParam().device);
        EXPECT_EQ(u.first().bus, GetParam().bus);
    }
}

usbmon::choice given(int bus, int device) {
    usbmon::choice c;
    c.bus = bus;
    c.device = device;
    return c;
}

usbmon::choice on_bus(int bus) {
    usbmon::choice c;
    c.bus = bus;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    cases, device_choice,
    ::testing::Values(
        choice_case{"given",
                    {rec('S', 1, 0x03, 4, 0, {}, 2), rec('S', 2, 0x03, 4, 0, {}, 5)},
                    given(1, 5), 1, 5, usbmon::chosen_by::given},
        choice_case{"given_device_on_another_bus",
                    {rec('S', 1, 0x03, 4, 0, {}, 5, 1), rec('S', 2, 0x03, 4, 0, {}, 5, 3)},
                    given(3, 5), 3, 5, usbmon::chosen_by::given},
        // Enumeration names the device of our vendor, even when another
        // one sends commands first.
        choice_case{"by_vendor_before_traffic",
                    {rec('S', 1, 0x03, 4, 0, {}, 2), control('S', 2, get_device_descriptor, 0, {}, 4),
                     control('C', 2, {}, 0, device_descriptor(0x1234), 4), control('S', 3, get_device_descriptor, 0, {}, 3),
                     control('C', 3, {}, 0, device_descriptor(emu::default_vendor), 3)},
                    {}, 1, 3, usbmon::chosen_by::vendor},
        // A descriptor is what a GET_DESCRIPTOR(DEVICE) brought, paired by
        // its id: not the 18 bytes of a vendor request under way beside it.
        choice_case{"descriptor_paired_by_id",
                    {control('S', 5, get_device_descriptor, 0, {}, 3), control('S', 6, vendor_request, 0, {}, 3),
                     control('C', 6, {}, 0, device_descriptor(emu::default_vendor), 3),
                     control('C', 5, {}, 0, device_descriptor(0x1234), 3), rec('S', 1, 0x03, 4, 0, {}, 4)},
                    {}, 1, 4, usbmon::chosen_by::command_traffic},
        // The kernel reads the descriptor at address 0 first, before
        // SET_ADDRESS: the device is the one at the address it then gets.
        choice_case{"not_at_the_default_address",
                    {control('S', 2, get_device_descriptor, 0, {}, 0),
                     control('C', 2, {}, 0, device_descriptor(emu::default_vendor), 0),
                     control('S', 3, get_device_descriptor, 0, {}, 6),
                     control('C', 3, {}, 0, device_descriptor(emu::default_vendor), 6), rec('S', 1, 0x03, 4, 0, {}, 6)},
                    {}, 1, 6, usbmon::chosen_by::vendor},
        // A descriptor read that failed names no one.
        choice_case{"failed_descriptor_read_names_no_one",
                    {control('S', 2, get_device_descriptor, 0, {}, 4),
                     control('C', 2, {}, -EPIPE, device_descriptor(emu::default_vendor), 4), rec('S', 1, 0x03, 4, 0, {}, 2)},
                    {}, 1, 2, usbmon::chosen_by::command_traffic},
        // Without enumeration: commands first, then any bulk traffic; a root hub has none.
        choice_case{"commands_before_other_bulk",
                    {rec('S', 1, 0x81, 64, 0, {}, 6), rec('S', 2, 0x03, 4, 0, {}, 7)},
                    {}, 1, 7, usbmon::chosen_by::command_traffic},
        choice_case{"any_bulk",
                    {control('S', 3, set_config_258, 0, {}, 5), rec('S', 1, 0x81, 64, 0, {}, 6)},
                    {}, 1, 6, usbmon::chosen_by::bulk_traffic},
        choice_case{"any_traffic_but_the_root_hub",
                    {[] {
                         record r = rec('S', 1, 0x81, 4, 0, {}, 1);
                         r.xfer = usbmon::interrupt;
                         return r;
                     }(),
                     control('S', 3, set_config_258, 0, {}, 5)},
                    {}, 1, 5, usbmon::chosen_by::any_traffic},
        // A record of bus 0 (damaged: buses start at 1) names no device,
        // so the device chosen is one whose session can be read again by
        // its bus and number.
        choice_case{"not_on_bus_0",
                    {rec('S', 1, 0x03, 4, 0, {}, 3, 0), rec('S', 2, 0x03, 4, 0, {}, 3, 1)},
                    {}, 1, 3, usbmon::chosen_by::command_traffic},
        choice_case{"given_device_not_on_bus_0",
                    {rec('S', 1, 0x03, 4, 0, {}, 3, 0), rec('S', 2, 0x03, 4, 0, {}, 3, 2)},
                    given(0, 3), 2, 3, usbmon::chosen_by::given},
        choice_case{"on_the_bus_asked",
                    {rec('S', 1, 0x03, 4, 0, {}, 2, 1), rec('S', 2, 0x03, 4, 0, {}, 2, 2)},
                    on_bus(2), 2, 2, usbmon::chosen_by::command_traffic}),
    harness::by_name{});

// ------------------------------------------------------------ a window of time

// The tool's run out of a longer capture: what was submitted before it and
// ends in it is left out; what ends after it is still under way.
TEST(session_window, keeps_the_urbs_submitted_in_it) {
    const usbmon::session all = usbmon::read_session(
        capture({rec('S', 1, 0x81, 64), rec('S', 2, 0x03, 4), rec('C', 1, 0x81, 0, -ENOENT), rec('C', 2, 0x03, 4),
                 rec('S', 3, 0x82, 64), rec('C', 3, 0x82, 0, -ESHUTDOWN)}));
    const std::int64_t ms = 1000000;
    const usbmon::session part = usbmon::within(all, 1000LL * 1000 * ms + 1 * ms, 1000LL * 1000 * ms + 4 * ms);
    std::vector<std::string> got;
    for (const usbmon::urb &u : part.urbs) got.push_back(brief(u));
    EXPECT_EQ(got, (std::vector<std::string>{"S2-C4 03 out t0 len=4 actual=4 status=0", "S5- 82 in t0 len=64 actual=0 status=-115"}));
    EXPECT_FALSE(part.unplugged()) << "the unplug came after the window";
    EXPECT_TRUE(all.unplugged());
}

// ------------------------------------------------------------ the checker's transfers

// The checker reads the session as the program's transfers: a split read's
// pieces together, its data at each piece's place; a refused submission as
// the error libusb reports; the device's going from a -ENODEV as well.
TEST(checker_transfers, read_from_the_session) {
    std::vector<record> r = {split_piece(1, 16384, true), split_piece(2, 16384, true), split_piece(3, 7232, false),
                             rec('C', 1, 0x81, 16384, 0, std::vector<std::uint8_t>(16384, 1)),
                             rec('C', 2, 0x81, 100, 0, std::vector<std::uint8_t>(100, 2)),
                             rec('C', 3, 0x81, 0, -ECONNRESET),
                             rec('S', 4, 0x03, 4, 0, {0x6b, 0xb6, 0xb6, 0x6b}), rec('E', 4, 0x03, 0, -EPIPE),
                             rec('S', 5, 0x81, 64), rec('C', 5, 0x81, 0, -ENODEV)};
    const harness::wire::view v = harness::wire::read_view(capture(r));
    const std::vector<harness::wire::transfer> reads = harness::wire::transfers(v, 0x81);
    ASSERT_EQ(reads.size(), 2U);
    EXPECT_EQ(reads[0].urb_lengths, (std::vector<int>{16384, 16384, 7232}));
    EXPECT_TRUE(reads[0].ended);
    EXPECT_EQ(reads[0].received, 16484);
    EXPECT_EQ(reads[0].status, 0) << "the rest of a split read cancelled after a short piece says nothing";
    ASSERT_EQ(reads[0].data.size(), 16484U);
    EXPECT_EQ(reads[0].data[16383], 1);
    EXPECT_EQ(reads[0].data[16384], 2);
    EXPECT_EQ(harness::wire::error_name(reads[1].status), "LIBUSB_ERROR_NO_DEVICE");
    const std::vector<harness::wire::transfer> writes = harness::wire::transfers(v, 0x03);
    ASSERT_EQ(writes.size(), 1U) << "an 'E' is no second submission";
    EXPECT_TRUE(writes[0].refused);
    EXPECT_EQ(harness::wire::error_name(writes[0].status), "LIBUSB_ERROR_PIPE");
    EXPECT_TRUE(harness::wire::unplugged(v)) << "-ENODEV is the device gone";
    r.back().status = -EPIPE;
    EXPECT_FALSE(harness::wire::unplugged(harness::wire::read_view(capture(r))));
}

// ------------------------------------------------------------ the replay

// A submission the host controller refused ('E') is replayed as that
// refusal's status, once: the recording holds one URB there, not two. The
// end of a URB submitted before the capture began is noted, not played.
TEST(replay_of_a_session, plays_a_refused_submission_once) {
    usbmon::capture cap;
    cap.records = capture({rec('C', 9, 0x81, 0, -ENOENT), rec('S', 1, 0x03, 4, 0, {0x6b, 0xb6, 0xb6, 0x6b}),
                           rec('E', 1, 0x03, 0, -EPROTO),
                           rec('S', 2, 0x82, 4096), rec('C', 2, 0x82, 4, 0, {0x6b, 0x55, 0xce, 0xac})});
    emu::recording_load load = emu::set_up_replay(cap, nullptr, "session.pcap");
    ASSERT_TRUE(load.model) << load.error;
    EXPECT_EQ(load.node.busnum, 1);
    EXPECT_EQ(load.node.devnum, 2);
    const std::uint8_t frame[4] = {0x6b, 0xb6, 0xb6, 0x6b};
    emu::urb_info out;
    out.ep = 0x03;
    out.length = 4;
    out.out = frame;
    const emu::urb_plan w = load.model->submitted(out);
    EXPECT_TRUE(w.given);
    EXPECT_EQ(w.status, -EPROTO);
    emu::urb_info in;
    in.ep = 0x82;
    in.length = 4096;
    const emu::urb_plan r = load.model->submitted(in);
    EXPECT_TRUE(r.given);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(harness::hex(r.data), "6b55ceac");
    EXPECT_EQ(load.model->mismatch(), "");
    EXPECT_EQ(load.model->unused(), std::vector<std::string>{});
    const std::vector<std::string> notes = load.model->notes();
    EXPECT_NE(std::find_if(notes.begin(), notes.end(),
                           [](const std::string &n) { return n.rfind("record 1: ", 0) == 0 && n.find("ends no recorded submission") != std::string::npos; }),
              notes.end());
}

// The replay plays the device the rule chooses, and only its records.
TEST(replay_of_a_session, plays_the_device_the_rule_chooses) {
    usbmon::capture cap;
    cap.records = capture({rec('S', 1, 0x81, 64, 0, {}, 6), rec('C', 1, 0x81, 0, 0, {}, 6),
                           rec('S', 2, 0x03, 4, 0, {1, 2, 3, 4}, 7), rec('C', 2, 0x03, 4, 0, {}, 7)});
    emu::recording_load load = emu::set_up_replay(cap, nullptr, "session.pcap");
    ASSERT_TRUE(load.model) << load.error;
    EXPECT_EQ(load.node.devnum, 7);
    EXPECT_EQ(load.model->unused(), std::vector<std::string>{"record 3: OUT 0x03 len=4 data=01020304"});
}

}  // namespace
