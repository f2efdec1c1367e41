// The one URB queue of both transports (urb_queue.h), without a transport:
// a script of submissions, pumps at given times, packets the device comes
// to have, discards, halts and closes, against a small device model; what
// each pump ended, what the model was told of each URB, and when the next
// outcome is due.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "urb_queue.h"

namespace {

using emu::bytes;
using emu::fault;
using emu::urb_queue;
using emu::urb_transfers;

// The usbfs flags a request carries (usbdevfs_urb::flags).
constexpr unsigned short_not_ok = 0x01;
constexpr unsigned continuation = 0x04;

constexpr std::uint8_t ep_cmd = 0x03;
constexpr std::uint8_t ep_reply = 0x82;
constexpr std::uint8_t ep_frame = 0x81;

// A length of `n` whole packets of the model's packet size.
constexpr int packets(int n) { return -n; }
constexpr int full = packets(1);

// Plans by submission, packets by endpoint, and what it was told.
class script_model final : public emu::device_model {
public:
    bytes descriptors() const override { return {}; }
    int set_configuration(int) override { return 0; }
    bool has_endpoint(std::uint8_t) const override { return true; }
    emu::urb_plan submitted(const emu::urb_info &u) override {
        told.push_back(u);
        return told.size() <= plans.size() ? plans[told.size() - 1] : emu::urb_plan{};
    }
    void out_taken(std::uint8_t, const std::uint8_t *data, int n) override {
        if (n > 0) taken.insert(taken.end(), data, data + n);
    }
    bool in_packet(std::uint8_t ep, bytes &packet) override {
        std::deque<bytes> &q = queued[ep];
        if (q.empty()) return false;
        packet = q.front();
        q.pop_front();
        return true;
    }

    std::vector<emu::urb_plan> plans;
    std::map<std::uint8_t, std::deque<bytes>> queued;
    std::vector<emu::urb_info> told;
    bytes taken;
};

emu::urb_plan plan(fault what, int delay_ms = 0) {
    emu::urb_plan p;
    p.what = what;
    p.delay_ms = delay_ms;
    return p;
}

struct step {
    enum kind { submit, pump, pump_stopping, send, remove, close, halt, clear_halt, unplug } what = pump;
    std::uint64_t key = 0;
    std::uint8_t ep = 0;
    int len = 0;                 // submit: the buffer's length (packets(n): n whole packets)
    unsigned flags = 0;
    int source = 0;
    std::int64_t t_ms = 0;       // submit, pump: the time
    std::vector<int> sizes;      // send: the packets' lengths (full: a whole one)
};

step sub(std::uint64_t key, std::uint8_t ep, int len, unsigned flags = 0, std::int64_t t_ms = 0, int source = 0) {
    step s;
    s.what = step::submit;
    s.key = key;
    s.ep = ep;
    s.len = len;
    s.flags = flags;
    s.t_ms = t_ms;
    s.source = source;
    return s;
}
step pump_at(std::int64_t t_ms = 0) {
    step s;
    s.t_ms = t_ms;
    return s;
}
// A pump whose transport can answer only the first URB that ends.
step pump_stopping() {
    step s;
    s.what = step::pump_stopping;
    return s;
}
step send(std::uint8_t ep, std::vector<int> sizes) {
    step s;
    s.what = step::send;
    s.ep = ep;
    s.sizes = std::move(sizes);
    return s;
}
step of(step::kind what, std::uint64_t key = 0, std::uint8_t ep = 0, int source = 0) {
    step s;
    s.what = what;
    s.key = key;
    s.ep = ep;
    s.source = source;
    return s;
}
step drop(std::uint64_t key) { return of(step::remove, key); }
step close_source(int source) { return of(step::close, 0, 0, source); }
step halt(std::uint8_t ep) { return of(step::halt, 0, ep); }
step clear(std::uint8_t ep) { return of(step::clear_halt, 0, ep); }
step unplug() { return of(step::unplug); }

// What the model is told of a transfer: its numbers and whether it is a
// piece of one already under way.
struct told {
    int transfer;
    int nth_all;
    bool continuation = false;
};

struct queue_case {
    const char *name;
    urb_transfers transfers;
    std::vector<emu::urb_plan> plans;   // by submission; the rest: none
    std::vector<step> steps;
    // What happened, step by step: "pump: KEY STATUS FILLED, ..." (filled
    // in packets where it holds one: "2P", "1P+50"; "... unplugged" or "stopped" where the
    // pump ended so), "remove KEY" ("remove KEY: none"), "close SOURCE: KEYS".
    std::string want;
    std::vector<told> numbers = {};     // by submission; empty: not looked at
    std::int64_t due_ms = -1;           // next_due afterwards (-1: never)
};

void PrintTo(const queue_case &c, std::ostream *os) { *os << c.name; }

std::string status_name(int status) {
    switch (status) {
    case 0: return "ok";
    case -EPIPE: return "-EPIPE";
    case -ECONNRESET: return "-ECONNRESET";
    case -EOVERFLOW: return "-EOVERFLOW";
    case -EREMOTEIO: return "-EREMOTEIO";
    default: return std::to_string(status);
    }
}

std::vector<queue_case> queue_cases() {
    const auto split = urb_transfers::split_reads;
    const auto per_urb = urb_transfers::per_urb;
    return {
        // One endpoint's URBs end in their order: a hung one holds back the
        // later ones of its endpoint, not the other endpoints'.
        {"a_waiting_urb_holds_back_its_endpoint_only",
         per_urb,
         {plan(fault::hang)},
         {sub(1, ep_reply, 4096), sub(2, ep_reply, 4096), sub(3, ep_cmd, 8), send(ep_reply, {50}), pump_at(),
          drop(1), pump_at()},
         "pump: 3 ok 8; remove 1; pump: 2 ok 50"},
        {"reads_of_one_endpoint_take_its_packets_in_order",
         per_urb,
         {},
         {sub(1, ep_frame, 64), sub(2, ep_frame, 4096), send(ep_frame, {28, full, 50}), pump_at()},
         "pump: 1 ok 28, 2 ok 1P+50"},
        // A delay makes the outcome due that much after the submission; a
        // hang is never due, with a delay or without.
        {"a_hang_is_never_due",
         per_urb,
         {plan(fault::hang, 50), plan(fault::none, 20)},
         {sub(1, ep_reply, 4096, 0, 5), sub(2, ep_cmd, 8, 0, 5), pump_at(24), pump_at(25)},
         "pump:; pump: 2 ok 8",
         {},
         -1},
        {"the_earliest_delay_is_the_next_due",
         per_urb,
         {plan(fault::none, 30), plan(fault::none, 10)},
         {sub(1, ep_cmd, 8, 0, 0), sub(2, ep_reply, 4096, 0, 5), send(ep_reply, {4}), pump_at(14)},
         "pump:",
         {},
         15},
        // Once due it waits only for data: nothing more to wake for.
        {"a_due_read_waits_for_data_not_for_a_time",
         per_urb,
         {plan(fault::none, 10)},
         {sub(1, ep_reply, 4096), pump_at(10), send(ep_reply, {4}), pump_at(11)},
         "pump:; pump: 1 ok 4",
         {},
         -1},
        {"a_due_read_without_data_has_no_time_to_wake_for",
         per_urb,
         {plan(fault::none, 10)},
         {sub(1, ep_reply, 4096), pump_at(10)},
         "pump:",
         {},
         -1},
        // Numbers: per endpoint, and over all endpoints.
        {"transfers_numbered_per_endpoint_and_over_all",
         per_urb,
         {},
         {sub(1, ep_cmd, 8), sub(2, ep_reply, 4096), sub(3, ep_cmd, 8), sub(4, ep_frame, 64), pump_at()},
         "pump: 1 ok 8, 3 ok 8",
         {{0, 0}, {0, 1}, {1, 2}, {0, 3}}},
        // usbfs: a read libusb split is one transfer, ended only once its
        // last piece is there.
        {"a_split_read_is_one_transfer",
         split,
         {},
         {sub(1, ep_frame, full, short_not_ok), sub(2, ep_frame, full, short_not_ok | continuation),
          sub(3, ep_frame, packets(2), continuation), sub(4, ep_frame, 64), sub(5, ep_cmd, 8)},
         "",
         {{0, 0}, {0, -1, true}, {0, -1, true}, {1, 1}, {0, 2}}},
        {"a_split_read_waits_for_its_last_piece",
         split,
         {},
         {send(ep_frame, {full, full, 50}), sub(1, ep_frame, full, short_not_ok), pump_at(),
          sub(2, ep_frame, full, short_not_ok | continuation), pump_at(), sub(3, ep_frame, packets(2), continuation),
          pump_at()},
         "pump:; pump:; pump: 1 ok 1P, 2 ok 1P, 3 ok 50"},
        {"a_failed_piece_ends_the_rest_of_its_transfer",
         split,
         {},
         {sub(1, ep_frame, full, short_not_ok), sub(2, ep_reply, 4096),
          sub(3, ep_frame, full, short_not_ok | continuation), sub(4, ep_frame, full, continuation),
          send(ep_frame, {50}), send(ep_reply, {7}), pump_at(), sub(5, ep_frame, 64), send(ep_frame, {28}),
          pump_at()},
         "pump: 1 -EREMOTEIO 50, 3 -ECONNRESET 0, 4 -ECONNRESET 0, 2 ok 7; pump: 5 ok 28"},
        {"a_failed_piece_ends_the_pieces_right_after_it",
         split,
         {},
         {sub(1, ep_frame, full, short_not_ok), sub(2, ep_frame, full, short_not_ok | continuation),
          sub(3, ep_frame, full, continuation), sub(4, ep_frame, 64), send(ep_frame, {50, 28}), pump_at()},
         "pump: 1 -EREMOTEIO 50, 2 -ECONNRESET 0, 3 -ECONNRESET 0, 4 ok 28"},
        {"the_last_piece_failing_ends_its_transfer_alone",
         split,
         {},
         {sub(1, ep_frame, full, short_not_ok), sub(2, ep_frame, packets(2), continuation), sub(3, ep_frame, 16),
          send(ep_frame, {full, full, full, full}), pump_at()},
         "pump: 1 ok 1P, 2 ok 2P, 3 -EOVERFLOW 16"},
        // A piece goes as its transfer's first URB was planned (a hang
        // too), unless the model plans one of its own.
        {"a_piece_takes_its_transfer_s_fault",
         split,
         {plan(fault::hang)},
         {sub(1, ep_frame, full, short_not_ok), sub(2, ep_frame, full, continuation), send(ep_frame, {full, 9}),
          pump_at(), drop(1), pump_at()},
         "pump:; remove 1; pump:"},
        {"a_piece_keeps_a_fault_of_its_own",
         split,
         {plan(fault::hang), plan(fault::overflow)},
         {sub(1, ep_frame, full, short_not_ok), sub(2, ep_frame, packets(2), continuation),
          send(ep_frame, {full, 9}), drop(1), pump_at()},
         "remove 1; pump: 2 -EOVERFLOW 2P"},
        // usbfs's split reads are not USB/IP's: there the kernel split
        // them, and every URB is a transfer of its own that ends at once.
        {"without_split_reads_each_urb_is_a_transfer",
         per_urb,
         {},
         {send(ep_frame, {full, 50}), sub(1, ep_frame, full, short_not_ok), pump_at(),
          sub(2, ep_frame, full, short_not_ok | continuation), pump_at()},
         "pump: 1 ok 1P; pump: 2 -EREMOTEIO 50",
         {{0, 0}, {1, 1}}},
        // A stall halts its endpoint until the halt is cleared; so does a
        // halt the transport sets (USB/IP's SET_FEATURE).
        {"a_stall_halts_until_cleared",
         per_urb,
         {plan(fault::stall)},
         {sub(1, ep_cmd, 8), sub(2, ep_cmd, 8), pump_at(), clear(ep_cmd), sub(3, ep_cmd, 8), pump_at()},
         "pump: 1 -EPIPE 0, 2 -EPIPE 0; pump: 3 ok 8"},
        {"a_halt_set_from_outside_holds_until_cleared",
         per_urb,
         {},
         {halt(ep_reply), send(ep_reply, {4}), sub(1, ep_reply, 4096), pump_at(), clear(ep_reply),
          sub(2, ep_reply, 4096), pump_at()},
         "pump: 1 -EPIPE 0; pump: 2 ok 4"},
        // An unplug stops the pump where it comes; afterwards nothing ends
        // and nothing is due, but the URBs can still be taken out.
        {"an_unplug_stops_the_pump",
         per_urb,
         {plan(fault::unplug, 0), plan(fault::none, 40)},
         {sub(1, ep_cmd, 8), sub(2, ep_reply, 4096), sub(3, ep_frame, 64), send(ep_frame, {28}), pump_at(),
          unplug(), pump_at(50), drop(3), drop(1)},
         "pump: unplugged; pump:; remove 3; remove 1",
         {},
         -1},
        // A close takes its open's URBs and forgets the read it was
        // splitting: another open's piece is then a transfer of its own.
        {"a_close_takes_its_urbs_and_its_split_read",
         split,
         {},
         {sub(1, ep_frame, full, short_not_ok, 0, 1), sub(2, ep_reply, 4096, 0, 0, 2), sub(3, ep_cmd, 8, 0, 0, 1),
          pump_at(), close_source(1), sub(4, ep_frame, 64, continuation, 0, 2), send(ep_frame, {28}), pump_at()},
         "pump: 3 ok 8; close 1: 1; pump: 4 ok 28",
         {{0, 0}, {0, 1}, {0, 2}, {1, 3}}},
        {"a_removed_urb_is_gone_once",
         per_urb,
         {plan(fault::hang)},
         {sub(1, ep_reply, 4096), drop(1), drop(1), pump_at()},
         "remove 1; remove 1: none; pump:"},
        // A transport that cannot answer stops the pump; what is left ends
        // at the next.
        {"a_transport_that_cannot_answer_stops_the_pump",
         per_urb,
         {},
         {sub(1, ep_cmd, 8), sub(2, ep_cmd, 8), pump_stopping(), pump_at()},
         "pump: 1 ok 8 stopped; pump: 2 ok 8"},
    };
}

// Runs `c`'s script; what happened, as queue_case::want says it.
std::string run(const queue_case &c, script_model &m, urb_queue &q) {
    m.plans = c.plans;
    const int packet = m.packet_size();
    const auto length = [packet](int len) { return len < 0 ? -len * packet : len; };
    const auto filled = [packet](int n) {
        if (n < packet) return std::to_string(n);
        return std::to_string(n / packet) + "P" + (n % packet != 0 ? "+" + std::to_string(n % packet) : "");
    };
    std::vector<bytes> buffers;
    buffers.reserve(c.steps.size());
    std::string out;
    const auto note = [&out](const std::string &s) { out += (out.empty() ? "" : "; ") + s; };
    for (const step &s : c.steps) {
        switch (s.what) {
        case step::submit: {
            emu::urb_request r;
            r.key = s.key;
            r.source = s.source;
            r.ep = s.ep;
            r.len = length(s.len);
            r.flags = s.flags;
            r.short_not_ok = (s.flags & short_not_ok) != 0;
            r.continuation = (s.flags & continuation) != 0;
            buffers.emplace_back(static_cast<std::size_t>(r.len), 0x30);
            r.buf = buffers.back().data();
            r.t_ns = s.t_ms * 1000000;
            const emu::queued_urb &u = q.submit(m, r);
            EXPECT_EQ(u.key, s.key);
            break;
        }
        case step::pump:
        case step::pump_stopping: {
            std::string line = "pump:";
            int ends = 0;
            const urb_queue::pumped p = q.pump(m, s.t_ms * 1000000, [&](emu::queued_urb &u, int status) {
                line += (ends++ == 0 ? " " : ", ") + std::to_string(u.key) + " " + status_name(status) + " " +
                        filled(u.filled);
                return s.what == step::pump;
            });
            if (p == urb_queue::pumped::unplugged) line += " unplugged";
            if (p == urb_queue::pumped::stopped) line += " stopped";
            note(line);
            break;
        }
        case step::send:
            for (const int n : s.sizes) m.queued[s.ep].push_back(bytes(static_cast<std::size_t>(length(n)), 0x5A));
            break;
        case step::remove:
            note("remove " + std::to_string(s.key) + (q.remove(s.key) ? "" : ": none"));
            break;
        case step::close: {
            std::string line = "close " + std::to_string(s.source) + ":";
            for (const emu::queued_urb &u : q.remove_source(s.source)) line += " " + std::to_string(u.key);
            note(line);
            break;
        }
        case step::halt:
            q.halt(s.ep);
            break;
        case step::clear_halt:
            q.clear_halt(s.ep);
            break;
        case step::unplug:
            q.unplug();
            break;
        }
    }
    return out;
}

class queue : public ::testing::TestWithParam<queue_case> {};

TEST_P(queue, runs_the_script) {
    const queue_case &c = GetParam();
    script_model m;
    urb_queue q(c.transfers);
    EXPECT_EQ(run(c, m, q), c.want);
    if (!c.numbers.empty()) {
        ASSERT_EQ(m.told.size(), c.numbers.size());
        for (std::size_t i = 0; i < c.numbers.size(); ++i) {
            SCOPED_TRACE("submission " + std::to_string(i));
            EXPECT_EQ(m.told[i].transfer, c.numbers[i].transfer);
            EXPECT_EQ(m.told[i].nth_all, c.numbers[i].nth_all);
            EXPECT_EQ(m.told[i].continuation, c.numbers[i].continuation);
        }
    }
    const std::int64_t due = q.next_due();
    if (c.due_ms < 0) {
        EXPECT_EQ(due, urb_queue::never);
    } else {
        EXPECT_EQ(due, c.due_ms * 1000000);
    }
}

INSTANTIATE_TEST_SUITE_P(urb_queue, queue, ::testing::ValuesIn(queue_cases()),
                         [](const ::testing::TestParamInfo<queue_case> &p) { return std::string(p.param.name); });

// The transports' two kinds of buffer: usbfs's own memory, which the IN
// data goes into and the OUT data comes from; USB/IP's, which the queue
// keeps and which grows with the IN data.
TEST(urb_queue_buffers, the_transport_s_or_the_queue_s) {
    for (const bool grows : {false, true}) {
        SCOPED_TRACE(grows ? "the queue's buffer" : "the transport's buffer");
        script_model m;
        m.queued[ep_reply] = {{1, 2, 3}};
        urb_queue q(urb_transfers::per_urb);
        bytes in(16, 0xEE), out = {9, 8, 7, 6};
        emu::urb_request read, write;
        read.key = 1;
        read.ep = ep_reply;
        read.len = 16;
        write.key = 2;
        write.ep = ep_cmd;
        write.len = 4;
        if (grows) {
            read.grows = write.grows = true;
            write.data = out;
        } else {
            read.buf = in.data();
            write.buf = out.data();
        }
        q.submit(m, read);
        q.submit(m, write);
        ASSERT_EQ(m.told.size(), 2U);
        EXPECT_EQ(m.told[0].out, nullptr);
        ASSERT_NE(m.told[1].out, nullptr);
        EXPECT_EQ(bytes(m.told[1].out, m.told[1].out + 4), out);
        bytes got;
        q.pump(m, 0, [&](emu::queued_urb &u, int status) {
            EXPECT_EQ(status, 0);
            if (u.key == 1) got = u.grows ? u.data : bytes(u.buf, u.buf + u.filled);
            return true;
        });
        EXPECT_EQ(got, (bytes{1, 2, 3}));
        EXPECT_EQ(m.taken, out);
        if (!grows) {
            EXPECT_EQ(bytes(in.begin(), in.begin() + 4), (bytes{1, 2, 3, 0xEE}));
        }
        EXPECT_TRUE(q.empty());
    }
}

}  // namespace
