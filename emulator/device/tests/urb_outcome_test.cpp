// How a bulk URB ends (urb_outcome.h), the one rule of both
// transports: first the decision alone, then carried out on a small device
// model, through each of the two kinds of buffer the transports hand it.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "urb_outcome.h"
#include "speeds_under_test.h"

namespace {

using emu::bytes;
using emu::fault;
using emu::urb_step;

// Leaves `given` at its default, so the decision goes by the fault. The rows pass `length` only
// with short_data, where it is the number of bytes that get through: 3 of an 8-byte OUT buffer, or
// 2 of a 100-byte packet.
emu::urb_plan plan_of(fault what, int length = 0) {
    emu::urb_plan p;
    p.what = what;
    p.length = length;
    return p;
}

// A recording's plan: ends with `status`, `data` (IN) or `actual` taken (OUT).
emu::urb_plan given(int status, bytes data, int actual = 0) {
    // Leaves `what` alone, since a given outcome is not worked out from a fault. Which of `data`
    // and `actual` counts depends on the direction: for an OUT URB with 5 bytes of data and an
    // `actual` of 2, the expected length is 2.
    emu::urb_plan p;
    p.given = true;
    p.status = status;
    p.data = std::move(data);
    p.actual = actual;
    return p;
}

// Builds an urb_turn inside a table row. The setters return the object itself, so they chain, as
// in in_urb().continuation().halted(). not_due() is the one that clears a flag instead of setting
// it: the other rows rely on a turn being due by default.
struct turn_of {
    emu::urb_turn t;
    explicit turn_of(bool in, int len = 64) {
        t.in = in;
        t.len = len;
    }
    turn_of &short_not_ok() { t.short_not_ok = true; return *this; }
    turn_of &continuation() { t.continuation = true; return *this; }
    turn_of &not_due() { t.due = false; return *this; }
    turn_of &halted() { t.halted = true; return *this; }
    // Implicit on purpose, so that a chain can stand where a row wants an urb_turn. It returns a
    // copy, taken while the temporary at the head of the chain still exists; a reference kept in
    // the row would outlive it.
    operator emu::urb_turn() const { return t; }
};

// The direction comes before the length, so a row that sets the length has to pass true first, as
// in in_urb(true, 4).
turn_of in_urb(bool in = true, int len = 64) { return turn_of(in, len); }
turn_of out_urb(int len = 64) { return turn_of(false, len); }

// The last three fields have defaults so that a row can stop at what matters to it. The test does
// not compare all of them: `status` counts for the steps end and given, `actual` for given alone,
// and `halt` in every row, so a row that leaves it out asserts that the endpoint is not halted.
struct decide_case {
    const char *name;
    emu::urb_plan plan;
    emu::urb_turn turn;
    urb_step step;
    int status = 0;
    int actual = 0;
    bool halt = false;
};

// GoogleTest finds this by the argument's type and prints the row's name in failures in place of a
// dump of its bytes. It has to stay in the same namespace as the type.
void PrintTo(const decide_case &c, std::ostream *os) { *os << c.name; }

// The row's name becomes part of the test's name, so names must be unique within one instantiation
// and hold only letters, digits and underscores.
template <typename Case>
std::string by_name(const ::testing::TestParamInfo<Case> &p) {
    return p.param.name;
}

// Turns a step into text so that a failure shows "take_in" against "end" and not two numbers. A
// step added to the enum needs a case here as well: two unlisted steps would both give "?" and
// compare equal.
const char *step_name(urb_step s) {
    switch (s) {
    case urb_step::wait: return "wait";
    case urb_step::end: return "end";
    case urb_step::given: return "given";
    case urb_step::unplug: return "unplug";
    case urb_step::take_out: return "take_out";
    case urb_step::take_in: return "take_in";
    }
    return "?";
}

// Rows that combine conditions fix which one wins. Not being due comes before a stall and before a
// given outcome; a given outcome comes before a halted endpoint; a halted endpoint comes before
// unplug and zero length. A continuation passes over halt, stall, unplug and zero length and goes
// on to the data, but a hang still holds it.
std::vector<decide_case> decide_cases() {
    return {
        // Waiting: before its delay has passed, and for a hang (also a
        // continuation's, which its transfer's first URB handed on).
        {"not_due_waits", plan_of(fault::stall), in_urb().not_due(), urb_step::wait},
        {"hang_waits", plan_of(fault::hang), out_urb(), urb_step::wait},
        {"hang_of_a_continuation_waits", plan_of(fault::hang), in_urb().continuation(), urb_step::wait},
        {"given_not_due_waits", given(0, {1, 2}), in_urb().not_due(), urb_step::wait},
        // A recording's outcome, whatever the endpoint's halt, cut to the buffer.
        {"given_in_is_cut_to_the_buffer", given(-EOVERFLOW, bytes(10, 7)), in_urb(true, 4), urb_step::given,
         -EOVERFLOW, 4},
        {"given_in_shorter_than_the_buffer", given(0, bytes(3, 7)), in_urb(true, 64), urb_step::given, 0, 3},
        {"given_on_a_halted_endpoint", given(0, bytes(2, 7)), in_urb().halted(), urb_step::given, 0, 2},
        {"given_out_is_cut_to_the_buffer", given(0, {}, 100), out_urb(8), urb_step::given, 0, 8},
        {"given_out_never_below_0", given(-EPIPE, {}, -3), out_urb(8), urb_step::given, -EPIPE, 0},
        {"given_out_ignores_data", given(0, bytes(5, 1), 2), out_urb(8), urb_step::given, 0, 2},
        // A halted endpoint fails the URB and stays as it is; a
        // continuation goes on as its transfer goes.
        {"halted_in_fails", plan_of(fault::none), in_urb().halted(), urb_step::end, -EPIPE},
        {"halted_out_fails", plan_of(fault::none), out_urb().halted(), urb_step::end, -EPIPE},
        {"halted_before_unplug", plan_of(fault::unplug), in_urb().halted(), urb_step::end, -EPIPE},
        {"halted_before_zero_length", plan_of(fault::zero_length), in_urb().halted(), urb_step::end, -EPIPE},
        {"halted_continuation_goes_on", plan_of(fault::none), in_urb().continuation().halted(), urb_step::take_in},
        // Stall: fails and halts.
        {"stall_in_halts", plan_of(fault::stall), in_urb(), urb_step::end, -EPIPE, 0, true},
        {"stall_out_halts", plan_of(fault::stall), out_urb(), urb_step::end, -EPIPE, 0, true},
        {"stall_of_a_continuation_is_ignored", plan_of(fault::stall), in_urb().continuation(), urb_step::take_in},
        // Unplug.
        {"unplug_in", plan_of(fault::unplug), in_urb(), urb_step::unplug},
        {"unplug_out", plan_of(fault::unplug), out_urb(), urb_step::unplug},
        {"unplug_of_a_continuation_is_ignored", plan_of(fault::unplug), in_urb().continuation(), urb_step::take_in},
        // Zero-length: 0 bytes at once; only an IN URB with SHORT_NOT_OK and
        // room for data fails.
        {"zero_length_in", plan_of(fault::zero_length), in_urb(), urb_step::end, 0},
        {"zero_length_out", plan_of(fault::zero_length), out_urb(), urb_step::end, 0},
        {"zero_length_in_short_not_ok", plan_of(fault::zero_length), in_urb().short_not_ok(), urb_step::end,
         -EREMOTEIO},
        {"zero_length_in_short_not_ok_of_0_bytes", plan_of(fault::zero_length), in_urb(true, 0).short_not_ok(),
         urb_step::end, 0},
        {"zero_length_out_short_not_ok", plan_of(fault::zero_length), out_urb().short_not_ok(), urb_step::end, 0},
        {"zero_length_of_a_continuation_is_ignored", plan_of(fault::zero_length), in_urb().continuation(),
         urb_step::take_in},
        // The data's own rules: the device's part.
        {"none_in_takes_packets", plan_of(fault::none), in_urb(), urb_step::take_in},
        {"none_out_is_taken", plan_of(fault::none), out_urb(), urb_step::take_out},
        {"overflow_in_takes_packets", plan_of(fault::overflow), in_urb(), urb_step::take_in},
        {"short_data_out_is_taken", plan_of(fault::short_data, 3), out_urb(), urb_step::take_out},
        {"short_data_in_takes_packets", plan_of(fault::short_data, 3), in_urb().short_not_ok(), urb_step::take_in},
    };
}

class decide : public ::testing::TestWithParam<decide_case> {};

TEST_P(decide, gives_the_outcome_of_the_rule) {
    const decide_case &c = GetParam();
    // The decision needs only the plan and the turn. No device model or buffer takes part, so
    // these rows can check the order of the rules without moving data.
    const emu::urb_outcome o = emu::decide_urb(c.plan, c.turn);
    EXPECT_STREQ(step_name(o.step), step_name(c.step));
    // For take_in and take_out the final status depends on data not moved yet, and wait and unplug
    // carry no result to compare, so the status is checked only where the decision settles it.
    if (c.step == urb_step::end || c.step == urb_step::given) {
        EXPECT_EQ(o.status, c.status);
    }
    if (c.step == urb_step::given) {
        EXPECT_EQ(o.actual, c.actual);
    }
    EXPECT_EQ(o.halt, c.halt);
}

INSTANTIATE_TEST_SUITE_P(urb_outcome, decide, ::testing::ValuesIn(decide_cases()),
                         by_name<decide_case>);

// ------------------------------------------------------------ carried out

constexpr std::uint8_t ep_in = 0x82;
// Bit 7 of an endpoint address is its direction: 0x82 is IN endpoint 2, 0x03 is OUT endpoint 3.
constexpr std::uint8_t ep_out = 0x03;

// A device with packets ready on ep_in, keeping what it was given on ep_out.
class packets_model final : public emu::device_model {
public:
    // The packets are copied into a deque because in_packet takes them from the front. A model is
    // used up as it is read, so a run that needs the same packets again needs a new model.
    explicit packets_model(std::vector<bytes> packets, emu::bus_speed speed = emu::bus_speed::high)
        : packets_(packets.begin(), packets.end()), speed_(speed) {}
    bytes descriptors() const override { return {}; }
    // The speed decides whether a packet is short: the same 64 bytes leave a read waiting at full
    // speed and end it at high speed.
    emu::bus_speed speed() const override { return speed_; }
    int set_configuration(int) override { return 0; }
    bool has_endpoint(std::uint8_t ep) const override { return ep == ep_in || ep == ep_out; }
    // Not the source of the plans here: the test hands the row's plan to settle_urb itself.
    emu::urb_plan submitted(const emu::urb_info &) override { return {}; }
    void out_taken(std::uint8_t ep, const std::uint8_t *data, int n) override {
        EXPECT_EQ(ep, ep_out);
        // Counted even when n is 0, so that being handed nothing can be told from not being
        // called. A stalled or given OUT URB must leave this at 0.
        ++out_calls;
        if (n > 0) taken.insert(taken.end(), data, data + n);
    }
    bool in_packet(std::uint8_t ep, bytes &packet) override {
        EXPECT_EQ(ep, ep_in);
        // False means that nothing is ready now, which leaves the read waiting. A zero-length
        // packet is different: it returns true with `packet` empty, and ends the read.
        if (packets_.empty()) return false;
        packet = packets_.front();
        packets_.pop_front();
        return true;
    }
    std::size_t packets_left() const { return packets_.size(); }

    bytes taken;
    int out_calls = 0;

private:
    std::deque<bytes> packets_;
    emu::bus_speed speed_;
};

// `n` bytes counting up from `from`.
bytes counting(int n, int from = 0) {
    // Values wrap at 256, so a 512-byte packet runs through 0 to 255 twice. Different values of
    // `from` let a comparison tell one packet's bytes from another's.
    bytes b(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(from + i);
    return b;
}

// One whole packet at high speed, 512 bytes, so it does not end a read that has room for more. The
// 100 bytes of short_packet do, and they start at 9 so that the join between the two shows.
const bytes full = counting(emu::facts_of(emu::bus_speed::high).packet_size);
const bytes short_packet = counting(100, 9);

bytes joined(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One URB carried out on packets_model. `data` and `filled` are separate because they can differ
// for OUT: a given outcome of 5 bytes reports 5 filled while the device is handed nothing.
struct settle_case {
    const char *name;
    std::vector<bytes> packets;   // what the device has to send on ep_in
    emu::urb_plan plan;
    emu::urb_turn turn;
    emu::urb_end::kind what;
    int status;
    // Whether this URB newly halts the endpoint. A URB that fails because the endpoint was halted
    // already also ends with -EPIPE, but expects false here.
    bool halt;
    bytes data;                   // IN: the bytes delivered; OUT: the bytes the device took
    int filled;
    // Shows that an outcome settled before the data phase consumes nothing: after a stall, a hang
    // or a zero-length end the packet is still there for a later read.
    std::size_t packets_left;     // packets still with the device afterwards
    int out_calls = 0;            // times the device was handed OUT data
    emu::bus_speed speed = emu::bus_speed::high;
};

void PrintTo(const settle_case &c, std::ostream *os) { *os << c.name; }

const emu::urb_end::kind done = emu::urb_end::done;
const emu::urb_end::kind waits = emu::urb_end::wait;
const emu::urb_end::kind unplugs = emu::urb_end::unplug;

// In the first row a 4096-byte read takes 512 and then 100 bytes, ends at 612 because the second
// packet is short, and leaves the third with the device. In the second, 1024 bytes of room are
// full after two packets. On babble the packet is consumed although only part of it fits: 64 of
// 512 bytes are kept and none is left.
std::vector<settle_case> settle_cases() {
    return {
        {"in_ends_at_a_short_packet", {full, short_packet, full}, plan_of(fault::none), in_urb(true, 4096), done, 0,
         false, joined({full, short_packet}), 612, 1},
        {"in_ends_when_full", {full, full, full}, plan_of(fault::none), in_urb(true, 1024), done, 0, false,
         joined({full, full}), 1024, 1},
        {"in_waits_for_packets", {}, plan_of(fault::none), in_urb(true, 4096), waits, 0, false, {}, 0, 0},
        {"in_waits_partly_filled", {full}, plan_of(fault::none), in_urb(true, 4096), waits, 0, false, full, 512, 0},
        {"in_babbles_on_a_packet_larger_than_the_room", {full}, plan_of(fault::none), in_urb(true, 64), done,
         -EOVERFLOW, false, counting(64), 64, 0},
        // A babbling device goes on past its data: the read fills with its fill.
        {"in_overflow_after_the_data", {short_packet}, plan_of(fault::overflow), in_urb(true, 4096), done,
         -EOVERFLOW, false, joined({short_packet, bytes(4096 - 100, emu::babble_fill)}), 4096, 0},
        {"in_short_data", {short_packet}, plan_of(fault::short_data, 2), in_urb(true, 4096), done, 0, false,
         counting(2, 9), 2, 0},
        {"in_short_not_ok_ending_short", {short_packet}, plan_of(fault::none), in_urb(true, 4096).short_not_ok(),
         done, -EREMOTEIO, false, short_packet, 100, 0},
        {"in_stall_takes_nothing", {short_packet}, plan_of(fault::stall), in_urb(true, 4096), done, -EPIPE, true,
         {}, 0, 1},
        {"in_halted_takes_nothing", {short_packet}, plan_of(fault::none), in_urb(true, 4096).halted(), done, -EPIPE,
         false, {}, 0, 1},
        {"in_zero_length_takes_nothing", {short_packet}, plan_of(fault::zero_length), in_urb(true, 4096), done, 0,
         false, {}, 0, 1},
        {"in_hang_takes_nothing", {short_packet}, plan_of(fault::hang), in_urb(true, 4096), waits, 0, false, {}, 0,
         1},
        {"in_not_due_takes_nothing", {short_packet}, plan_of(fault::none), in_urb(true, 4096).not_due(), waits, 0,
         false, {}, 0, 1},
        {"in_unplug_takes_nothing", {short_packet}, plan_of(fault::unplug), in_urb(true, 4096), unplugs, 0, false,
         {}, 0, 1},
        {"in_continuation_of_a_stall_takes_packets", {short_packet}, plan_of(fault::stall),
         in_urb(true, 4096).continuation().halted(), done, 0, false, short_packet, 100, 0},
        {"in_given_is_the_plan_s_data_cut_to_the_buffer", {short_packet}, given(-EOVERFLOW, counting(6, 40)),
         in_urb(true, 4), done, -EOVERFLOW, false, counting(4, 40), 4, 1},
        {"in_given_of_one_byte", {}, given(0, {0x5A}), in_urb(true, 4096), done, 0, false, {0x5A}, 1, 0},
        {"in_given_of_no_bytes", {short_packet}, given(-EPIPE, {}), in_urb(true, 4096), done, -EPIPE, false, {}, 0,
         1},
        {"out_is_taken_whole", {}, plan_of(fault::none), out_urb(8), done, 0, false, counting(8, 0x30), 8, 0, 1},
        {"out_short_data", {}, plan_of(fault::short_data, 3), out_urb(8), done, 0, false, counting(3, 0x30), 3, 0,
         1},
        {"out_overflow_is_taken", {}, plan_of(fault::overflow), out_urb(8), done, -EOVERFLOW, false,
         counting(8, 0x30), 8, 0, 1},
        {"out_stall_is_not_taken", {}, plan_of(fault::stall), out_urb(8), done, -EPIPE, true, {}, 0, 0, 0},
        {"out_halted_is_not_taken", {}, plan_of(fault::none), out_urb(8).halted(), done, -EPIPE, false, {}, 0, 0,
         0},
        {"out_zero_length_is_not_taken", {}, plan_of(fault::zero_length), out_urb(8), done, 0, false, {}, 0, 0, 0},
        {"out_hang_is_not_taken", {}, plan_of(fault::hang), out_urb(8), waits, 0, false, {}, 0, 0, 0},
        {"out_unplug_is_not_taken", {}, plan_of(fault::unplug), out_urb(8), unplugs, 0, false, {}, 0, 0, 0},
        {"out_given_is_not_handed_to_the_device", {}, given(0, {}, 5), out_urb(8), done, 0, false, {}, 5, 0, 0},
    };
}

// The packet rules at each speed, in packets of its size P (64, 512,
// 1024): a short packet ends a read, a full read ends, whole packets do not
// end a read that wants more until a short or zero-length one comes, a
// packet larger than the room left is babble. A 64-byte packet is a whole
// one at full speed and a short one above it.
std::vector<settle_case> speed_cases() {
    std::vector<settle_case> out;
    // An empty packet in the queue, as opposed to an empty queue: the first ends a read, the
    // second leaves it waiting.
    const bytes zero_length;
    for (const speeds_under_test::speed_row &w : speeds_under_test::rows) {
        const int p = w.packet;
        // The three patterns start at 0, 3 and 5, so that bytes from the wrong packet do not
        // match.
        const bytes whole = counting(p), half = counting(p / 2, 3), of_64 = counting(64, 5);
        const std::string at = std::string(w.name) + "_speed_";
        // Fills in the name and the speed, which is why the rows below pass an empty name.
        const auto add = [&](const std::string &name, settle_case c) {
            // One deque serves all the speeds. push_back on a deque does not move the strings
            // already in it, so the c_str() pointers held by earlier rows stay valid; a vector
            // could move them when it grows.
            static std::deque<std::string> names;   // the cases' names live as long as the test
            names.push_back(at + name);
            c.name = names.back().c_str();
            c.speed = w.speed;
            out.push_back(std::move(c));
        };
        // At full speed: 64 and 32 bytes arrive, the read ends at 96 of its 512, and one packet
        // stays with the device.
        add("short_packet_ends_the_read", {"", {whole, half, whole}, plan_of(fault::none), in_urb(true, 8 * p), done,
                                            0, false, joined({whole, half}), p + p / 2, 1});
        add("full_read_ends", {"", {whole, whole, whole}, plan_of(fault::none), in_urb(true, 2 * p), done, 0, false,
                               joined({whole, whole}), 2 * p, 1});
        // The read is still pending, but the 2 * p bytes already moved stay counted in `filled`.
        add("whole_packets_wait_for_more", {"", {whole, whole}, plan_of(fault::none), in_urb(true, 4 * p), waits, 0,
                                            false, joined({whole, whole}), 2 * p, 0});
        // The zero-length packet is consumed and adds no bytes, so of the four packets only the
        // last is left.
        add("zero_length_packet_ends_whole_packets",
            {"", {whole, whole, zero_length, whole}, plan_of(fault::none), in_urb(true, 4 * p), done, 0, false,
             joined({whole, whole}), 2 * p, 1});
        add("packet_larger_than_the_room_babbles", {"", {whole}, plan_of(fault::none), in_urb(true, p / 2), done,
                                                    -EOVERFLOW, false, counting(p / 2), p / 2, 0});
        // At full speed the read has 256 bytes of room: 32 come from the packet and the other 224
        // are fill.
        add("babbling_device_fills_the_read", {"", {half}, plan_of(fault::overflow), in_urb(true, 4 * p), done,
                                               -EOVERFLOW, false, joined({half, bytes(static_cast<std::size_t>(4 * p - p / 2), emu::babble_fill)}),
                                               4 * p, 0});
        if (p == 64) {
            add("64_byte_packet_is_whole", {"", {of_64}, plan_of(fault::none), in_urb(true, 4096), waits, 0, false,
                                            of_64, 64, 0});
        } else {
            // The second packet is there to show that the read stops: there is plenty of room for
            // it, and it must still be with the device afterwards.
            add("64_byte_packet_is_short", {"", {of_64, whole}, plan_of(fault::none), in_urb(true, 4096), done, 0,
                                            false, of_64, 64, 1});
        }
    }
    return out;
}

class settle : public ::testing::TestWithParam<settle_case> {};

// Through the transports' two kinds of buffer (usbfs: the program's buffer
// of `len` bytes; USB/IP: one that grows with the data), the same outcome.
TEST_P(settle, carries_out_the_rule_on_the_device) {
    const settle_case &c = GetParam();
    // Starts at 0x30 to match the OUT rows' expected data. IN rows do not use it.
    const bytes out_data = counting(c.turn.len, 0x30);
    for (const bool growing : {false, true}) {
        SCOPED_TRACE(growing ? "growing buffer" : "fixed buffer");
        // Made anew for each kind of buffer, since the first pass takes packets out of it.
        packets_model m(c.packets, c.speed);
        const std::uint8_t ep = c.turn.in ? ep_in : ep_out;
        int filled = 0;
        bytes buf;
        emu::urb_end e;
        if (growing) {
            // For IN the growing buffer starts empty and settle_urb has to extend it; for OUT it
            // already holds the data to send.
            if (!c.turn.in) buf = out_data;
            e = emu::settle_urb(m, ep, c.plan, c.turn, buf, filled);
        } else {
            // The fixed buffer has its full length from the start. Filling it with 0xEE makes a
            // stretch that is counted in `filled` but was never written show up against the
            // expected data.
            buf = c.turn.in ? bytes(static_cast<std::size_t>(c.turn.len), 0xEE) : out_data;
            e = emu::settle_urb(m, ep, c.plan, c.turn, buf.empty() ? nullptr : buf.data(), filled);
        }
        EXPECT_EQ(e.what, c.what);
        // A URB that waits or is unplugged has no status of its own yet; the 0 in those rows only
        // fills the column.
        if (c.what == done) {
            EXPECT_EQ(e.status, c.status);
        }
        EXPECT_EQ(e.halt, c.halt);
        EXPECT_EQ(filled, c.filled);
        if (c.turn.in) {
            // Has to come before the slice below, which would run past the end of a buffer shorter
            // than `filled`. Being an ASSERT, it leaves the test at once.
            ASSERT_GE(buf.size(), static_cast<std::size_t>(filled));
            EXPECT_EQ(bytes(buf.begin(), buf.begin() + filled), c.data);
            EXPECT_EQ(m.out_calls, 0);
        } else {
            // What the device received, not what `filled` says: the two are checked apart because
            // a given outcome reports a length without handing over data.
            EXPECT_EQ(m.taken, c.data);
            EXPECT_EQ(m.out_calls, c.out_calls);
        }
        EXPECT_EQ(m.packets_left(), c.packets_left);
    }
}

INSTANTIATE_TEST_SUITE_P(urb_outcome, settle, ::testing::ValuesIn(settle_cases()),
                         by_name<settle_case>);
// The same test body over the rows built for each speed. The prefix must differ from the one
// above, as both instantiate one suite.
INSTANTIATE_TEST_SUITE_P(urb_outcome_at_each_speed, settle, ::testing::ValuesIn(speed_cases()),
                         by_name<settle_case>);

}  // namespace
