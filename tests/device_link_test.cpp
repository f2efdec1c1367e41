// Finding, configuring and driving the device: discovery, the start-up
// sequence, the closing command and the console line of every exchange.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include "firmware.h"
#include "harness.h"

using emu::device_spec;
using emu::fault;
using emu::op;
using harness::lines;
using harness::run_result;
using harness::run_spec;

namespace {

const std::vector<std::string> all_frames = {"6bb6b66b", "6cb6b66b", "6fb6b66b",
                                             "72b6b66b00000000", "73b6b66b", "74b6b66b"};

// One device's trace events (of the test bed's device `device`) and its
// session's bulk submissions, in the order they happened, as `of_event` and
// `of_urb` name them ("" leaves one out). The trace places each event among
// the recording's records.
template <class EventName, class UrbName>
std::vector<std::string> in_order(const std::vector<emu::wire_event> &trace, int device,
                                  const harness::wire::view &v, EventName of_event, UrbName of_urb) {
    std::vector<std::pair<std::size_t, std::string>> keyed;   // record n: 2n; an event after k records: 2k + 1
    for (const emu::wire_event &e : trace) {
        if (e.device != device) continue;
        if (std::string n = of_event(e); !n.empty()) keyed.emplace_back(2 * e.records + 1, n);
    }
    for (const usbmon::urb &u : v.session.urbs) {
        if (!u.submitted || u.xfer() != usbmon::bulk) continue;
        if (std::string n = of_urb(u); !n.empty()) keyed.emplace_back(2 * u.s.number, n);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto &k : keyed) out.push_back(std::move(k.second));
    return out;
}

// Whether the test bed's device `device` saw no URB, submitted or refused.
bool no_urb(const harness::run_result &r, int device) {
    return harness::wire::of(r, device).session.urbs.empty() && emu::select(r.log, op::refused, 0, device).empty();
}

device_spec with_product(std::uint16_t product) {
    device_spec d;
    d.product = product;
    return d;
}

device_spec other_vendor() {
    device_spec d;
    d.vendor = 0x1234;
    return d;
}

device_spec unopenable() {
    device_spec d;
    d.unopenable = true;
    return d;
}

using harness::exchange_lines;

class device_link : public harness::tool_test {};

// ---------------------------------------------------------------- discovery

struct no_device_case {
    const char *name;
    std::vector<device_spec> devices;
    const char *err_has;   // "" : standard error stays empty
};

void PrintTo(const no_device_case &c, std::ostream *os) { *os << c.name; }

class no_device : public harness::tool_test, public ::testing::WithParamInterface<no_device_case> {};

TEST_P(no_device, prints_one_line_sends_nothing_and_exits_1) {
    run_spec s;
    s.devices = GetParam().devices;
    const run_result r = run(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "no device\n");
    EXPECT_TRUE(r.recording.records.empty()) << r.wire;
    EXPECT_TRUE(emu::select(r.log, op::refused).empty());
    EXPECT_TRUE(emu::select(r.log, op::set_config).empty());
    EXPECT_TRUE(emu::select(r.log, op::claim).empty());
    const std::string want = GetParam().err_has;
    if (want.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.err).size(), 1U) << r.err;
    }
    // Neither frame file is touched.
    bool exists = true;
    harness::read_file(path("qx_hand.bin"), &exists);
    EXPECT_FALSE(exists);
}

INSTANTIATE_TEST_SUITE_P(
    cases, no_device,
    ::testing::Values(no_device_case{"nothing_attached", {}, "no USB device with vendor ID 833c is attached"},
                      no_device_case{"other_vendor_only", {other_vendor()}, "no USB device with vendor ID 833c is attached"},
                      no_device_case{"matching_but_unopenable",
                                     {other_vendor(), unopenable()},
                                     "device 001/003 (833c:0a01) did not open: LIBUSB_ERROR_IO"}),
    harness::by_name{});

struct choice_case {
    const char *name;
    std::vector<device_spec> devices;   // libusb lists the last added first
    int used;                           // index of the device that must be driven
};

void PrintTo(const choice_case &c, std::ostream *os) { *os << c.name; }

class device_choice : public harness::tool_test, public ::testing::WithParamInterface<choice_case> {};

TEST_P(device_choice, drives_the_first_device_that_matches_and_opens) {
    run_spec s;
    s.devices = GetParam().devices;
    const run_result r = run(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(harness::wire::frames_hex(harness::wire::of(r, GetParam().used)), all_frames);
    for (int d = 0; d < static_cast<int>(GetParam().devices.size()); ++d) {
        if (d == GetParam().used) continue;
        // Never driven; a device listed after the chosen one is never even opened.
        EXPECT_TRUE(no_urb(r, d)) << "device " << d;
        EXPECT_TRUE(emu::select(r.log, op::set_config, 0, d).empty()) << "device " << d;
        if (d < GetParam().used) {
            EXPECT_TRUE(emu::select(r.log, op::open, 0, d).empty()) << "device " << d;
        }
    }
    // A device passed over on the way is not mentioned when a later one opens.
    EXPECT_EQ(r.err.find("did not open"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    cases, device_choice,
    ::testing::Values(choice_case{"two_matching_first_listed_wins", {with_product(1), with_product(2)}, 1},
                      choice_case{"unopenable_passed_over", {device_spec{}, unopenable()}, 0},
                      choice_case{"other_vendor_passed_over", {device_spec{}, other_vendor()}, 0},
                      choice_case{"product_id_0000", {with_product(0x0000)}, 0},
                      choice_case{"product_id_ffff", {with_product(0xFFFF)}, 0}),
    harness::by_name{});

// A device the user may not open: "no device" all the same, and standard
// error names the device and points at the udev rule that grants access.
TEST_F(device_link, device_without_permission_points_at_the_udev_rule) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    emu::device_spec denied;
    denied.deny_access = true;
    emu::testbed bed;
    bed.add(denied);
    ASSERT_TRUE(harness::open_to_all_users(bed));
    const emu::child_options o = options_as(harness::nobody);
    emu::child c(bed, o);
    c.close_stdin();
    EXPECT_EQ(c.wait(60000), 1);
    remember(c, bed);
    EXPECT_EQ(c.out(), "no device\n");
    const auto err = lines(c.err());
    ASSERT_EQ(err.size(), 2U) << c.err();
    EXPECT_EQ(err[0], "usb_official: device 001/002 (833c:0a01) did not open: LIBUSB_ERROR_ACCESS");
    EXPECT_NE(err[1].find("70-usb-official.rules"), std::string::npos) << err[1];
    EXPECT_TRUE(bed.recorded().records.empty()) << bed.log_text();
    EXPECT_TRUE(emu::select(bed.log(), op::refused).empty());
}

// ------------------------------------------------- configuration and wire

struct config_case {
    const char *name;
    bool has_config_2;
    bool refuse_config_2;
    int config_2_errno;
};

void PrintTo(const config_case &c, std::ostream *os) { *os << c.name; }

class configuration : public harness::tool_test, public ::testing::WithParamInterface<config_case> {};

TEST_P(configuration, selects_2_then_1_claims_0_and_goes_on_whatever_2_gives) {
    run_spec s;
    s.devices[0].has_config_2 = GetParam().has_config_2;
    s.devices[0].refuse_config_2 = GetParam().refuse_config_2;
    const run_result r = run(s);
    EXPECT_EQ(r.status, 0);

    const auto configs = emu::select(r.log, op::set_config);
    ASSERT_EQ(configs.size(), 2U);
    EXPECT_EQ(configs[0].value, 2);
    EXPECT_EQ(configs[0].status, GetParam().config_2_errno);
    EXPECT_EQ(configs[1].value, 1);
    EXPECT_EQ(configs[1].status, 0);
    const auto claims = emu::select(r.log, op::claim);
    ASSERT_EQ(claims.size(), 1U);
    EXPECT_EQ(claims[0].value, 0);

    // The whole sequence, in this order: configure, claim, the start-up
    // frames, halts of 0x03 and 0x82 cleared (never 0x81), the closing frame.
    const std::vector<std::string> order = in_order(
        r.log, 0, harness::wire::of(r),
        [](const emu::wire_event &e) {
            char buf[48];
            switch (e.what) {
            case op::set_config: std::snprintf(buf, sizeof buf, "config %d", e.value); break;
            case op::claim: std::snprintf(buf, sizeof buf, "claim %d", e.value); break;
            case op::clear_halt: std::snprintf(buf, sizeof buf, "clear %02x", e.ep); break;
            case op::refused: std::snprintf(buf, sizeof buf, "refused %02x", e.ep); break;
            default: return std::string();
            }
            return std::string(buf);
        },
        [](const usbmon::urb &u) { return u.ep() == 0x03 ? "out " + harness::hex(u.data()) : std::string(); });
    const std::vector<std::string> want = {
        "config 2", "config 1", "claim 0", "out 6bb6b66b", "out 6cb6b66b", "out 6fb6b66b",
        "out 72b6b66b00000000", "out 73b6b66b", "clear 03", "clear 82", "out 74b6b66b"};
    EXPECT_EQ(order, want);

    std::vector<std::string> want_lines = harness::startup_lines();
    want_lines.push_back(harness::closing_line);
    EXPECT_EQ(exchange_lines(r.out), want_lines);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(cases, configuration,
                         ::testing::Values(config_case{"both_configurations", true, false, 0},
                                           config_case{"configuration_2_refused", true, true, EINVAL},
                                           config_case{"only_configuration_1", false, false, EINVAL}),
                         harness::by_name{});

TEST_F(device_link, pauses_after_the_fourth_and_fifth_exchange_and_before_the_closing_command) {
    const run_result r = run(run_spec{});
    ASSERT_EQ(r.status, 0);
    const harness::wire::view v = harness::wire::of(r);
    const auto outs = harness::wire::submit_times(v, 0x03);
    const auto replies = harness::wire::completed(v, 0x82);
    const auto halts = emu::select(r.log, op::clear_halt);
    const auto frames = harness::wire::submit_times(v, 0x81);
    ASSERT_EQ(outs.size(), 6U);
    ASSERT_EQ(replies.size(), 6U);
    ASSERT_EQ(halts.size(), 2U);
    ASSERT_FALSE(frames.empty());

    struct gap {
        const char *what;
        std::int64_t from, to;
        int at_least_ms;
    };
    const gap gaps[] = {
        {"reply 4 to command 5", harness::wire::monotonic_ns(v, replies[3].end_ns()), outs[4], 300},
        {"reply 5 to the first frame read", harness::wire::monotonic_ns(v, replies[4].end_ns()), frames[0], 500},
        {"halt clearing to the closing command", halts[1].t_ns, outs[5], 100},
    };
    for (const gap &g : gaps) {
        const double ms = static_cast<double>(g.to - g.from) / 1e6;
        EXPECT_GE(ms, g.at_least_ms) << g.what;
        EXPECT_LT(ms, g.at_least_ms + harness::late_ms) << g.what;
    }
    // No other pause in the start-up sequence: commands 1 to 4 follow each
    // other's replies at once.
    for (int i = 0; i < 3; ++i) {
        const std::int64_t reply_ns = harness::wire::monotonic_ns(v, replies[static_cast<std::size_t>(i)].end_ns());
        EXPECT_LT(static_cast<double>(outs[static_cast<std::size_t>(i) + 1] - reply_ns) / 1e6,
                  250.0)
            << "after command " << i + 1;
    }
}

// ------------------------------------------------------ failed exchanges

struct failure_case {
    const char *name;
    emu::rule rule;
    std::vector<std::string> want;   // exchange lines, in order
    int status = 0;                  // 3: the frames hold none, the device being gone
    const char *err = "";            // standard error, whole
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class failed_exchange : public harness::tool_test, public ::testing::WithParamInterface<failure_case> {};

TEST_P(failed_exchange, is_reported_on_one_line_and_the_run_goes_on_to_the_end) {
    run_spec s;
    s.devices[0].rules = {GetParam().rule};
    s.devices[0].stream_always = true;   // frames even when the start-up failed
    const run_result r = run(s);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_EQ(exchange_lines(r.out), GetParam().want);
    EXPECT_EQ(r.err, GetParam().err);
    // Both captures still ran, and the closing command was still tried.
    EXPECT_NE(r.out.find("saved qx/qx_hand.bin"), std::string::npos);
    EXPECT_NE(r.out.find("saved qx/qx_bg.bin"), std::string::npos);
    EXPECT_EQ(emu::select(r.log, op::clear_halt).size(), 2U);
}

std::vector<std::string> every(const char *fmt) {
    std::vector<std::string> r;
    for (std::uint32_t w : {0x6BB6B66Bu, 0x6BB6B66Cu, 0x6BB6B66Fu, 0x6BB6B672u, 0x6BB6B673u, 0x6BB6B674u}) {
        char buf[80];
        std::snprintf(buf, sizeof buf, fmt, w);
        r.emplace_back(buf);
    }
    return r;
}

std::vector<std::string> startup_then(std::vector<std::string> tail, std::size_t replace_at,
                                      const std::string &line) {
    std::vector<std::string> r = harness::startup_lines();
    r.insert(r.end(), tail.begin(), tail.end());
    r[replace_at] = line;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    cases, failed_exchange,
    ::testing::Values(
        failure_case{"every_write_stalls", {0x03, 0, -1, fault::stall}, every("WRITE %08x failed: LIBUSB_ERROR_PIPE")},
        failure_case{"every_read_stalls", {0x82, 0, -1, fault::stall}, every("READ after %08x: LIBUSB_ERROR_PIPE")},
        failure_case{"unplugged_at_the_third_write",
                     {0x03, 2, -1, fault::unplug},
                     {"cmd 6bb6b66b[4] -> acce556b (4)", "cmd 6bb6b66c[4] -> acce556c (4)",
                      "WRITE 6bb6b66f failed: LIBUSB_ERROR_NO_DEVICE", "WRITE 6bb6b672 failed: LIBUSB_ERROR_NO_DEVICE",
                      "WRITE 6bb6b673 failed: LIBUSB_ERROR_NO_DEVICE", "WRITE 6bb6b674 failed: LIBUSB_ERROR_NO_DEVICE"},
                     3,
                     // Told once, when the tool first meets it; both frames
                     // are then saved without a header (zeros, nothing read).
                     "usb_official: the device is gone (LIBUSB_ERROR_NO_DEVICE on command 6bb6b66f): it was "
                     "unplugged or lost its power. The run goes on to its end without it, and no frame it saves "
                     "will hold an image: plug the device in again and start a new run\n"
                     "usb_official: no frame header for qx/qx_hand.bin: the device was gone "
                     "(LIBUSB_ERROR_NO_DEVICE); the file holds zeros only\n"
                     "usb_official: no frame header for qx/qx_bg.bin: the device was gone "
                     "(LIBUSB_ERROR_NO_DEVICE); the file holds zeros only\n"},
        failure_case{"write_never_completes",
                     {0x03, 0, 1, fault::hang},
                     startup_then({"cmd 6bb6b674[4] -> acce5574 (4)"}, 0, "WRITE 6bb6b66b failed: LIBUSB_ERROR_TIMEOUT")}),
    harness::by_name{});

// A reply that never comes: the read times out after its 2000 ms. The
// device's answer stays in its queue and is read after the next command.
TEST_F(device_link, reply_that_never_comes_times_out_after_2000_ms) {
    run_spec s;
    s.devices[0].rules = {{0x82, 0, 1, fault::hang}};
    const run_result r = run(s);
    EXPECT_EQ(r.status, 0);
    const auto got = exchange_lines(r.out);
    ASSERT_EQ(got.size(), 6U) << r.out;
    EXPECT_EQ(got[0], "READ after 6bb6b66b: LIBUSB_ERROR_TIMEOUT");
    EXPECT_EQ(got[1], "cmd 6bb6b66c[4] -> acce556b (4)");
    const harness::wire::view v = harness::wire::of(r);
    const auto writes_done = harness::wire::completed(v, 0x03);
    const auto reads = harness::wire::submit_times(v, 0x82);
    const auto discards = emu::select(r.log, op::discard, 0x82);
    ASSERT_FALSE(writes_done.empty());
    ASSERT_FALSE(reads.empty());
    ASSERT_EQ(discards.size(), 1U);
    // libusb arms the read's timer after the device completed the command's
    // write (the tool reaps it first) and before the wire sees the read,
    // which may be late on a loaded machine: the wait is at least 2000 ms
    // from the one and at most a little more than that from the other.
    const std::int64_t write_done_ns = harness::wire::monotonic_ns(v, writes_done[0].end_ns());
    EXPECT_GE(static_cast<double>(discards[0].t_ns - write_done_ns) / 1e6, 2000.0);
    EXPECT_LT(static_cast<double>(discards[0].t_ns - reads[0]) / 1e6, 2000.0 + harness::late_ms);
}

// -------------------------------------------------------------- replies

struct reply_case {
    int reply_len;
    const char *first_line;
};

void PrintTo(const reply_case &c, std::ostream *os) { *os << c.reply_len << " bytes"; }

class reply_length : public harness::tool_test, public ::testing::WithParamInterface<reply_case> {};

TEST_P(reply_length, reply_word_from_the_first_four_bytes_count_of_all_received) {
    run_spec s;
    s.devices[0].reply_len = GetParam().reply_len;
    const run_result r = run(s);
    EXPECT_EQ(r.status, 0);
    const auto got = exchange_lines(r.out);
    ASSERT_EQ(got.size(), 6U) << r.out;
    EXPECT_EQ(got[0], GetParam().first_line);
}

// Bytes missing from a short reply read as zeros; a longer reply is counted
// in full, up to the 4096 bytes asked for.
INSTANTIATE_TEST_SUITE_P(cases, reply_length,
                         ::testing::Values(reply_case{0, "cmd 6bb6b66b[4] -> 00000000 (0)"},
                                           reply_case{1, "cmd 6bb6b66b[4] -> 0000006b (1)"},
                                           reply_case{3, "cmd 6bb6b66b[4] -> 00ce556b (3)"},
                                           reply_case{4, "cmd 6bb6b66b[4] -> acce556b (4)"},
                                           reply_case{100, "cmd 6bb6b66b[4] -> acce556b (100)"},
                                           reply_case{4096, "cmd 6bb6b66b[4] -> acce556b (4096)"}),
                         [](const auto &p) { return "bytes_" + std::to_string(p.param.reply_len); });

// --------------------------------------------------------- command frames

// The tool's own commands all carry argument 0, so only sendcmd driven by
// itself (tests/command_driver.cpp) shows where an 8-byte frame puts its
// argument and in which byte order.
struct frame_case {
    const char *name;
    std::uint32_t word;
    std::uint32_t arg;
    int len;
    const char *frame;   // the bytes on 0x03, as hex; "": nothing sent
    const char *line;    // the console line
};

void PrintTo(const frame_case &c, std::ostream *os) { *os << c.name; }

class command_frame : public harness::tool_test, public ::testing::WithParamInterface<frame_case> {};

TEST_P(command_frame, is_the_word_then_the_argument_lowest_byte_first) {
    const frame_case &c = GetParam();
    emu::testbed bed;
    bed.add(device_spec{});
    char spec[48];
    std::snprintf(spec, sizeof spec, "%x:%x:%d", c.word, c.arg, c.len);
    emu::child_options o = options();
    o.argv = {COMMAND_DRIVER, spec};
    emu::child driver(bed, o);
    driver.close_stdin();
    EXPECT_EQ(driver.wait(30000), 0) << driver.err();
    remember(driver, bed);
    const std::vector<std::string> want_frames =
        *c.frame == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.frame};
    EXPECT_EQ(harness::wire::frames_hex(harness::wire::of(bed)), want_frames);
    EXPECT_EQ(lines(driver.out()), std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(
    cases, command_frame,
    ::testing::Values(
        frame_case{"four_bytes", 0x6BB6B66B, 0, 4, "6bb6b66b", "cmd 6bb6b66b[4] -> acce556b (4)"},
        frame_case{"four_bytes_leave_the_argument_out", 0x6BB6B66C, 0x12345678, 4, "6cb6b66b",
                   "cmd 6bb6b66c[4] -> acce556c (4)"},
        frame_case{"eight_bytes_argument_0", 0x6BB6B672, 0, 8, "72b6b66b00000000", "cmd 6bb6b672[8] -> acce5572 (4)"},
        frame_case{"eight_bytes_argument_lowest_byte_first", 0x6BB6B672, 0x12345678, 8, "72b6b66b78563412",
                   "cmd 6bb6b672[8] -> acce5572 (4)"},
        frame_case{"eight_bytes_any_word_and_argument", 0x01020304, 0xFFFFFF80, 8, "0403020180ffffff",
                   "cmd 01020304[8] -> acce5504 (4)"},
        frame_case{"other_length_sends_nothing", 0x6BB6B66B, 0x12345678, 5, "",
                   "WRITE 6bb6b66b failed: LIBUSB_ERROR_INVALID_PARAM"},
        frame_case{"no_length_sends_nothing", 0x6BB6B673, 0, 0, "", "WRITE 6bb6b673 failed: LIBUSB_ERROR_INVALID_PARAM"}),
    harness::by_name{});

}  // namespace

// ------------------------------------------ a device another program holds

// A first instance of the tool holds the device libusb lists first (it has
// claimed interface 0) and is in the pause before the background, its palm
// frame saved. A second instance started then, in a folder of its own,
// finds that device busy: it drives it not at all and goes on to the next
// matching device; with none left it says "no device" and ends with 1. The
// first instance's run and files are as if it had been alone.
struct busy_case {
    const char *name;
    std::vector<device_spec> devices;   // libusb lists the last added first; the first instance takes it
    int second_uses;                    // the device the second instance drives; -1: none
};

void PrintTo(const busy_case &c, std::ostream *os) { *os << c.name; }

class busy_device : public harness::tool_test, public ::testing::WithParamInterface<busy_case> {};

std::string frame_file(std::uint32_t cnt) {
    const emu::bytes h = emu::frame_header(cnt, 1, emu::frame_header_len);
    const emu::bytes b = emu::frame_body(cnt, emu::frame_body_len);
    std::string s(h.begin(), h.end());
    s.append(b.begin(), b.end());
    return s;
}

TEST_P(busy_device, is_passed_over_by_a_second_instance_and_the_first_run_is_unchanged) {
    const busy_case &c = GetParam();
    const int held = static_cast<int>(c.devices.size()) - 1;
    emu::testbed bed;
    for (const device_spec &d : c.devices) bed.add(d);
    mkdir(capture_dir.c_str(), 0700);
    const std::string second_dir = dir + "/second";
    mkdir(second_dir.c_str(), 0700);
    mkdir((second_dir + "/qx").c_str(), 0700);

    emu::child first(bed, options());
    ASSERT_TRUE(first.wait_output(">>> 手掌放镜头前,回车抓帧\n", 20000)) << first.err();
    first.write_stdin("\n");
    first.close_stdin();
    ASSERT_TRUE(first.wait_output(">>> 移开,3 秒后抓背景\n", 20000)) << first.err();
    const std::string palm_frame = harness::read_file(path("qx_hand.bin"));

    const std::int64_t second_start = emu::now_ns();
    emu::child_options o = options();
    o.working_dir = second_dir;
    emu::child second(bed, o);
    second.close_stdin();
    const int second_status = second.wait(60000);
    const std::int64_t second_end = emu::now_ns();
    const std::string second_out = second.out(), second_err = second.err();
    // The second instance touched nothing of the first one's.
    EXPECT_TRUE(harness::read_file(path("qx_hand.bin")) == palm_frame) << "qx_hand.bin changed";
    if (c.second_uses < 0) {
        // Over before the first instance's pause is: no background frame yet.
        EXPECT_EQ(harness::folder_entries(capture_dir), std::vector<std::string>{"qx_hand.bin"});
    }

    EXPECT_EQ(first.wait(60000), 0);
    remember(first, bed);
    const auto log = bed.log();

    // The second instance on the held device: opened, configured and claimed
    // in the usual order, each refused as busy, and nothing more.
    // Until it sends its first command elsewhere, the first instance is in
    // its pause: what the held device sees then is the second one's.
    const harness::wire::view on_held = harness::wire::of(bed, held);
    std::int64_t discovery_end = second_end;
    if (c.second_uses >= 0) {
        const harness::wire::view other = harness::wire::of(bed, c.second_uses);
        if (!other.session.urbs.empty()) {
            discovery_end = harness::wire::monotonic_ns(other, other.session.urbs.front().submit_ns());
        }
    }
    auto during = [&](std::int64_t t) { return t >= second_start && t <= discovery_end; };
    const std::vector<std::string> second_on_held = in_order(
        log, held, on_held,
        [&](const emu::wire_event &e) {
            if (!during(e.t_ns)) return std::string();
            char buf[48];
            switch (e.what) {
            case op::open: std::snprintf(buf, sizeof buf, "open"); break;
            case op::refused: std::snprintf(buf, sizeof buf, "submit %02x: %d", e.ep, e.status); break;
            case op::set_config: std::snprintf(buf, sizeof buf, "config %d: %d", e.value, e.status); break;
            case op::claim: std::snprintf(buf, sizeof buf, "claim %d: %d", e.value, e.status); break;
            case op::clear_halt: std::snprintf(buf, sizeof buf, "clear %02x", e.ep); break;
            default: return std::string();
            }
            return std::string(buf);
        },
        [&](const usbmon::urb &u) {
            if (!during(harness::wire::monotonic_ns(on_held, u.submit_ns()))) return std::string();
            char buf[48];
            std::snprintf(buf, sizeof buf, "submit %02x", u.ep());
            return std::string(buf);
        });
    const std::string busy = std::to_string(EBUSY);
    EXPECT_EQ(second_on_held, (std::vector<std::string>{"open", "config 2: " + busy, "config 1: " + busy,
                                                        "claim 0: " + busy}));

    char held_name[64];
    std::snprintf(held_name, sizeof held_name, "device 001/%03d (833c:%04x)", held + 2, c.devices.back().product);
    if (c.second_uses < 0) {
        EXPECT_EQ(second_status, 1);
        EXPECT_EQ(second_out, "no device\n");
        EXPECT_EQ(lines(second_err),
                  std::vector<std::string>{std::string("usb_official: ") + held_name +
                                           " is in use by another program (claiming interface 0: "
                                           "LIBUSB_ERROR_BUSY)"});
        EXPECT_TRUE(harness::folder_entries(second_dir + "/qx").empty());
    } else {
        EXPECT_EQ(second_status, 0) << second_err;
        EXPECT_EQ(harness::wire::frames_hex(harness::wire::of(bed, c.second_uses)), all_frames);
        EXPECT_EQ(exchange_lines(second_out).size(), 6U) << second_out;
        // Not a word about the busy device when another one is used.
        EXPECT_EQ(second_err, "");
        EXPECT_TRUE(harness::read_file(second_dir + "/qx/qx_hand.bin") == frame_file(1));
    }

    // The first instance: its whole run on the device it took, and its files.
    EXPECT_EQ(harness::wire::frames_hex(on_held), all_frames);
    std::vector<std::string> want = harness::startup_lines();
    want.insert(want.end(), {">>> 手掌放镜头前,回车抓帧", "saved qx/qx_hand.bin (cnt=1 type=1)", ">>> 移开,3 秒后抓背景",
                             "saved qx/qx_bg.bin (cnt=2 type=1)", "cmd 6bb6b674[4] -> acce5574 (4)"});
    EXPECT_EQ(lines(first.out()), want);
    EXPECT_EQ(first.err(), "");
    EXPECT_TRUE(harness::read_file(path("qx_hand.bin")) == frame_file(1));
    EXPECT_TRUE(harness::read_file(path("qx_bg.bin")) == frame_file(2));
    for (const usbmon::urb &u : on_held.session.urbs) {
        EXPECT_EQ(u.status(), 0) << "a transfer of the first instance failed: " << u.e.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, busy_device,
    ::testing::Values(busy_case{"the_only_device", {device_spec{}}, -1},
                      busy_case{"busy_first_then_a_free_one", {with_product(2), with_product(1)}, 0}),
    harness::by_name{});
