// The emulated device as any libusb program meets it, step by step: what
// each fault does to the transfer it hits and to the device's state after
// it (halts, queued replies, the frame stream, an unplug). These are the
// device's rules; the tool's tests check the tool against what the wire
// shows and need not know them.
#include <gtest/gtest.h>

#include "child.h"
#include "device_spec.h"
#include "firmware.h"
#include "testbed.h"
#include "harness.h"
#include "speeds_under_test.h"

using emu::fault;

namespace {

// Steps of the driver (device_steps.c) and what it prints for them.
const std::string first = "w6bb6b66b:4";    // the first start-up command
const std::string second = "w6bb6b66c:4";   // the second
const std::string argument = "w6bb6b672:8"; // the command frame with an argument
const std::string stream_on = "w6bb6b673:4";
const std::string closing = "w6bb6b674:4";
const std::string reply = "r";
const std::string header_read = "f64";
const std::string body_read = "f40000";

// Every transfer of the driver gives up after this long: a hung transfer
// costs a case no more.
constexpr int timeout_ms = 150;

// What a frame read delivered: `length` bytes of the header (or of the
// body) of frame `cnt`; cnt 0: nothing.
struct frame_read {
    std::uint32_t cnt;
    bool header;
    int length;   // bytes of the frame's header or body
    int fill = 0; // then bytes of a babbling device's fill
    int from = 0; // where in the header or body the bytes begin
};

struct step_case {
    std::string name;
    emu::device_spec device;
    std::vector<std::string> steps;
    std::vector<std::string> want;        // the driver's lines
    std::vector<frame_read> frame_reads = {};  // what each read on 0x81 delivered, in order
};

void PrintTo(const step_case &c, std::ostream *os) { *os << c.name; }

emu::device_spec with(std::vector<emu::rule> rules, bool scatter_gather = true) {
    emu::device_spec d;
    d.rules = std::move(rules);
    d.scatter_gather = scatter_gather;
    return d;
}

std::string said(const std::string &step, const char *result, int n = 0, const char *word = nullptr) {
    return step + ": " + result + " " + std::to_string(n) + (word != nullptr ? std::string(" ") + word : "");
}

constexpr const char *ok = "ok";
constexpr const char *pipe_error = "LIBUSB_ERROR_PIPE";
constexpr const char *timeout = "LIBUSB_ERROR_TIMEOUT";
constexpr const char *no_device = "LIBUSB_ERROR_NO_DEVICE";
constexpr const char *overflow = "LIBUSB_ERROR_OVERFLOW";

// ------------------------------------------ the command and reply endpoints

std::vector<step_case> command_cases() {
    return {
        {"replies_answer_the_commands_in_order_and_wait_to_be_read",
         {},
         {first, second, reply, reply, reply},
         {said(first, ok, 4), said(second, ok, 4), said(reply, ok, 4, "acce556b"), said(reply, ok, 4, "acce556c"),
          said(reply, timeout)}},
        {"reply_to_a_command_with_an_argument",
         {},
         {argument, reply},
         {said(argument, ok, 8), said(reply, ok, 4, "acce5572")}},
        // A stalled write halts 0x03: every write fails until the halt is
        // cleared, and none of them is taken.
        {"stall_on_a_write_lasts_until_the_halt_is_cleared",
         with({{0x03, 0, 1, fault::stall}}),
         {first, second, reply, "c03", second, reply},
         {said(first, pipe_error), said(second, pipe_error), said(reply, timeout), said("c03", ok), said(second, ok, 4),
          said(reply, ok, 4, "acce556c")}},
        // A stalled read halts 0x82; commands are still taken meanwhile, and
        // their replies wait for the clearing.
        {"stall_on_a_read_lasts_until_the_halt_is_cleared_and_keeps_the_replies",
         with({{0x82, 0, 1, fault::stall}}),
         {first, reply, second, reply, "c82", reply, reply},
         {said(first, ok, 4), said(reply, pipe_error), said(second, ok, 4), said(reply, pipe_error), said("c82", ok),
          said(reply, ok, 4, "acce556b"), said(reply, ok, 4, "acce556c")}},
        // A hung transfer is given up at the program's timeout and leaves the
        // device as it was: the command not taken, the reply still queued.
        {"hung_write_is_not_taken_and_halts_nothing",
         with({{0x03, 0, 1, fault::hang}}),
         {first, reply, second, reply},
         {said(first, timeout), said(reply, timeout), said(second, ok, 4), said(reply, ok, 4, "acce556c")}},
        {"hung_read_leaves_the_reply_queued",
         with({{0x82, 0, 1, fault::hang}}),
         {first, reply, reply},
         {said(first, ok, 4), said(reply, timeout), said(reply, ok, 4, "acce556b")}},
        // An unplug fails the transfer it hits and everything after it.
        {"unplug_on_a_write_fails_everything_after_it",
         with({{0x03, 1, 1, fault::unplug}}),
         {first, second, reply, closing, header_read, "c03"},
         {said(first, ok, 4), said(second, no_device), said(reply, no_device), said(closing, no_device),
          said(header_read, no_device), said("c03", no_device)},
         {{0, true, 0}}},
        {"unplug_on_a_read_fails_everything_after_it",
         with({{0x82, 0, 1, fault::unplug}}),
         {first, reply, second},
         {said(first, ok, 4), said(reply, no_device), said(second, no_device)}},
        // Babble on a write: the frame was taken all the same.
        {"babbling_write_is_taken",
         with({{0x03, 0, 1, fault::overflow}}),
         {first, reply},
         {said(first, overflow, 4), said(reply, ok, 4, "acce556b")}},
        // A command frame of fewer than four bytes is not taken.
        {"short_write_of_3_bytes_is_not_taken",
         with({{0x03, 0, 1, fault::short_data, 3}}),
         {first, reply},
         {said(first, ok, 3), said(reply, timeout)}},
        {"short_write_of_0_bytes_is_not_taken",
         with({{0x03, 0, 1, fault::short_data, 0}}),
         {first, reply},
         {said(first, ok, 0), said(reply, timeout)}},
        {"zero_length_write_is_not_taken",
         with({{0x03, 0, 1, fault::zero_length}}),
         {first, reply},
         {said(first, ok, 0), said(reply, timeout)}},
        // A "short" write no shorter than the frame is the whole frame.
        {"short_write_of_27_bytes_takes_the_whole_frame",
         with({{0x03, 0, 1, fault::short_data, 27}}),
         {argument, reply},
         {said(argument, ok, 8), said(reply, ok, 4, "acce5572")}},
        // A zero-length read takes nothing from the queue...
        {"zero_length_read_leaves_the_reply_queued",
         with({{0x82, 0, 1, fault::zero_length}}),
         {first, reply, reply},
         {said(first, ok, 4), said(reply, ok, 0), said(reply, ok, 4, "acce556b")}},
        // ... while babble and a short read use up the reply they cut;
        // babble fills the read past the reply.
        {"babbling_read_uses_up_the_reply",
         with({{0x82, 0, 1, fault::overflow}}),
         {first, second, reply, reply},
         {said(first, ok, 4), said(second, ok, 4), said(reply, overflow, 4096, "acce556b"),
          said(reply, ok, 4, "acce556c")}},
        {"short_read_of_3_bytes_gives_the_first_three_and_uses_up_the_reply",
         with({{0x82, 0, 1, fault::short_data, 3}}),
         {first, second, reply, reply},
         {said(first, ok, 4), said(second, ok, 4), said(reply, ok, 3, "00ce556b"), said(reply, ok, 4, "acce556c")}},
        {"short_read_of_0_bytes_uses_up_the_reply",
         with({{0x82, 0, 1, fault::short_data, 0}}),
         {first, second, reply, reply},
         {said(first, ok, 4), said(second, ok, 4), said(reply, ok, 0), said(reply, ok, 4, "acce556c")}},
        {"short_read_of_27_bytes_gives_the_whole_reply",
         with({{0x82, 0, 1, fault::short_data, 27}}),
         {first, reply, reply},
         {said(first, ok, 4), said(reply, ok, 4, "acce556b"), said(reply, timeout)}},
    };
}

// ------------------------------------------------------------ the frame stream

// A fault's name as part of a test's name: "zero_length", "short3".
std::string name_of(const emu::rule &r) {
    std::string n = emu::fault_name(r.what);
    for (char &ch : n) ch = ch == '-' ? '_' : ch;
    if (r.what == fault::short_data) n = "short" + std::to_string(r.length);
    return n;
}

std::vector<step_case> stream_cases() {
    std::vector<step_case> out = {
        // Frames come once 6bb6b673 is taken, counted from 1, each a header
        // packet of 28 bytes and then its body.
        {"frames_stream_once_6bb6b673_is_taken_counted_from_1",
         {},
         {header_read, stream_on, reply, header_read, body_read, header_read, body_read},
         {said(header_read, timeout), said(stream_on, ok, 4), said(reply, ok, 4, "acce5573"),
          said(header_read, ok, 28), said(body_read, ok, 38428), said(header_read, ok, 28),
          said(body_read, ok, 38428)},
         {{0, true, 0}, {1, true, 28}, {1, false, 38428}, {2, true, 28}, {2, false, 38428}}},
        {"babbling_6bb6b673_starts_the_stream",
         with({{0x03, 0, 1, fault::overflow}}),
         {stream_on, header_read},
         {said(stream_on, overflow, 4), said(header_read, ok, 28)},
         {{1, true, 28}}},
        // The closing command ends the stream.
        {"closing_command_ends_the_stream",
         {},
         {stream_on, closing, header_read},
         {said(stream_on, ok, 4), said(closing, ok, 4), said(header_read, timeout)},
         {{0, true, 0}}},
        {"unplug_on_a_frame_read_fails_everything_after_it",
         with({{0x81, 0, 1, fault::unplug}}),
         {stream_on, header_read, closing, reply},
         {said(stream_on, ok, 4), said(header_read, no_device), said(closing, no_device), said(reply, no_device)},
         {{0, true, 0}}},
        // A faulted header read loses nothing of the stream: the next read
        // brings the header, and the body follows whole.
        {"hung_header_read_loses_nothing",
         with({{0x81, 0, 1, fault::hang}}),
         {stream_on, header_read, header_read, body_read},
         {said(stream_on, ok, 4), said(header_read, timeout), said(header_read, ok, 28), said(body_read, ok, 38428)},
         {{0, true, 0}, {1, true, 28}, {1, false, 38428}}},
        {"zero_length_header_read_loses_nothing",
         with({{0x81, 0, 1, fault::zero_length}}),
         {stream_on, header_read, header_read, body_read},
         {said(stream_on, ok, 4), said(header_read, ok, 0), said(header_read, ok, 28), said(body_read, ok, 38428)},
         {{0, true, 0}, {1, true, 28}, {1, false, 38428}}},
        {"stalled_header_read_halts_0x81_until_cleared_and_loses_nothing",
         with({{0x81, 0, 1, fault::stall}}),
         {stream_on, header_read, header_read, "c81", header_read, body_read},
         {said(stream_on, ok, 4), said(header_read, pipe_error), said(header_read, pipe_error), said("c81", ok),
          said(header_read, ok, 28), said(body_read, ok, 38428)},
         {{0, true, 0}, {0, true, 0}, {1, true, 28}, {1, false, 38428}}},
        // Babble on a header read brings the header with it, and the
        // device's fill to the end of the read; the body follows whole.
        {"babbling_header_read_brings_the_header",
         with({{0x81, 0, 1, fault::overflow}}),
         {stream_on, header_read, body_read},
         {said(stream_on, ok, 4), said(header_read, overflow, 64), said(body_read, ok, 38428)},
         {{1, true, 28, 36}, {1, false, 38428}}},
    };
    // 6bb6b673 not taken: no stream.
    const std::pair<emu::rule, const char *> not_taken[] = {
        {{0x03, 0, 1, fault::stall}, pipe_error},
        {{0x03, 0, 1, fault::hang}, timeout},
        {{0x03, 0, 1, fault::short_data, 3}, ok},
        {{0x03, 0, 1, fault::zero_length}, ok},
    };
    for (const auto &[rule, result] : not_taken) {
        const int n = rule.what == fault::short_data ? rule.length : 0;
        out.push_back({"no_stream_after_6bb6b673_with_" + name_of(rule),
                       with({rule}),
                       {stream_on, header_read},
                       {said(stream_on, result, n), said(header_read, timeout)},
                       {{0, true, 0}}});
    }
    // A faulted body read, as one URB or split into URBs of 16384, 16384 and
    // 7232 bytes: babble comes after the whole body and fills the read, a
    // short read brings as much as it says, the others bring nothing.
    struct body_fault {
        emu::rule rule;
        const char *result;
        int delivered;
        int fill = 0;
    };
    const body_fault body_faults[] = {
        {{0x81, 1, 1, fault::overflow}, overflow, 38428, 40000 - 38428},
        {{0x81, 1, 1, fault::short_data, 3}, ok, 3},
        {{0x81, 1, 1, fault::short_data, 27}, ok, 27},
        {{0x81, 1, 1, fault::short_data, 0}, ok, 0},
        {{0x81, 1, 1, fault::zero_length}, ok, 0},
        {{0x81, 1, 1, fault::stall}, pipe_error, 0},
        {{0x81, 1, 1, fault::hang}, timeout, 0},
        {{0x81, 1, 1, fault::unplug}, no_device, 0},
    };
    for (const bool split : {false, true}) {
        for (const body_fault &b : body_faults) {
            out.push_back({"body_read_" + name_of(b.rule) + (split ? "_split" : ""),
                           with({b.rule}, !split),
                           {stream_on, header_read, body_read},
                           {said(stream_on, ok, 4), said(header_read, ok, 28),
                            said(body_read, b.result, b.delivered + b.fill)},
                           {{1, true, 28}, {b.delivered > 0 ? 1u : 0u, false, b.delivered, b.fill}}});
        }
    }
    return out;
}

// ------------------------------------------------------------ at each speed

// The device at each speed as libusb meets it: the speed and packet size
// libusb reads (sysfs and the descriptors), and the frame endpoint's
// packets of that size: a body of whole packets ends with a zero-length
// one, a read of whole packets ends full and leaves the rest to the next,
// a read that a packet overflows is babble.
std::vector<step_case> speed_cases() {
    std::vector<step_case> out;
    for (const speeds_under_test::speed_row &w : speeds_under_test::rows) {
        const std::string at = std::string("at_") + w.name + "_speed_";
        emu::device_spec d;
        d.speed = w.speed;
        d.body_len = 3 * w.packet;
        const std::string two_packets = "f" + std::to_string(2 * w.packet);
        out.push_back({at + "libusb_reads_the_speed_and_packet_size", d, {"p"},
                       {std::string("p: ok ") + w.name + " " + std::to_string(w.packet)}});
        out.push_back({at + "a_body_of_whole_packets_ends_with_a_zero_length_one", d,
                       {stream_on, header_read, body_read, header_read},
                       {said(stream_on, ok, 4), said(header_read, ok, 28), said(body_read, ok, 3 * w.packet),
                        said(header_read, ok, 28)},
                       {{1, true, 28}, {1, false, 3 * w.packet}, {2, true, 28}}});
        out.push_back({at + "a_read_of_whole_packets_ends_full", d,
                       {stream_on, header_read, two_packets, body_read},
                       {said(stream_on, ok, 4), said(header_read, ok, 28), said(two_packets, ok, 2 * w.packet),
                        said(body_read, ok, w.packet)},
                       {{1, true, 28}, {1, false, 2 * w.packet}, {1, false, w.packet, 0, 2 * w.packet}}});
        // 128 bytes are two packets at full speed, less than one above it.
        const bool fits = w.packet <= 128;
        out.push_back({at + (fits ? "a_read_of_128_bytes_ends_full" : "a_read_of_128_bytes_babbles"), d,
                       {stream_on, header_read, "f128"},
                       {said(stream_on, ok, 4), said(header_read, ok, 28), said("f128", fits ? ok : overflow, 128)},
                       {{1, true, 28}, {1, false, 128}}});
    }
    return out;
}

class device_steps : public ::testing::TestWithParam<step_case> {};

TEST_P(device_steps, each_step_ends_as_the_device_rules_say) {
    const step_case &c = GetParam();
    emu::testbed bed;
    bed.add(c.device);
    emu::child_options o;
    o.argv = {DEVICE_STEPS, std::to_string(timeout_ms)};
    for (const std::string &s : c.steps) o.argv.push_back(s);
    emu::child run(bed, o);
    run.close_stdin();
    ASSERT_EQ(run.wait(30000), 0) << run.err();
    EXPECT_EQ(harness::lines(run.out()), c.want) << bed.log_text();

    // The bytes of each frame read, from the wire.
    const std::vector<harness::wire::transfer> reads = harness::wire::transfers(harness::wire::of(bed), 0x81);
    ASSERT_EQ(reads.size(), c.frame_reads.size()) << bed.log_text();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const frame_read &f = c.frame_reads[i];
        emu::bytes want;
        if (f.cnt != 0) {
            want = f.header ? emu::frame_header(f.cnt, 1, emu::frame_header_len)
                            : emu::frame_body(f.cnt, f.from + f.length);
            want.erase(want.begin(), want.begin() + f.from);
            want.resize(static_cast<std::size_t>(f.length));
        }
        want.resize(want.size() + static_cast<std::size_t>(f.fill), emu::babble_fill);
        EXPECT_EQ(reads[i].received, f.length + f.fill) << "frame read " << i;
        emu::bytes got = reads[i].data;
        got.resize(static_cast<std::size_t>(reads[i].received));
        EXPECT_TRUE(got == want) << "frame read " << i << ": not " << f.length << " bytes of the "
                                 << (f.header ? "header" : "body") << " of frame " << f.cnt << " and " << f.fill
                                 << " of fill";
    }
}

INSTANTIATE_TEST_SUITE_P(commands, device_steps, ::testing::ValuesIn(command_cases()), harness::by_name());
INSTANTIATE_TEST_SUITE_P(stream, device_steps, ::testing::ValuesIn(stream_cases()), harness::by_name());
INSTANTIATE_TEST_SUITE_P(speeds, device_steps, ::testing::ValuesIn(speed_cases()), harness::by_name());

}  // namespace
