// The two transports of the emulated device agree: one table of faults and
// transfers, run over usbfs (a libusb program, device_steps.c, against
// the test bed; the URBs' ends read from its recording) and over USB/IP
// (the test in vhci-hcd's place on a socket pair), ends every URB alike:
// status, actual length and the data read, URB by URB, as the table says.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child.h"
#include "device_spec.h"
#include "firmware.h"
#include "testbed.h"
#include "usbip_peer.h"
#include "usbip.h"

namespace {

using emu::bytes;
using emu::fault;

// Steps of device_steps.c.
const std::string first = "w6bb6b66b:4";    // the first start-up command
const std::string second = "w6bb6b66c:4";   // the second
const std::string stream_on = "w6bb6b673:4";
const std::string reply = "r";              // 4096 bytes on 0x82

// A transfer the device never ends is given up after this long over usbfs
// (libusb's timeout, then a discard); over USB/IP it is unlinked.
constexpr int timeout_ms = 150;

// How one URB ended.
struct urb_end {
    std::uint8_t ep = 0;
    int status = 0;
    int actual = 0;
    bytes data;   // IN: the bytes read (not in the table)
};

bool operator==(const urb_end &a, const urb_end &b) {
    return a.ep == b.ep && a.status == b.status && a.actual == b.actual;
}

std::ostream &operator<<(std::ostream &os, const urb_end &e) {
    char ep[8];
    std::snprintf(ep, sizeof ep, "0x%02x", e.ep);
    return os << "{" << ep << " status " << e.status << " actual " << e.actual << "}";
}

struct agreement_case {
    const char *name;
    std::vector<emu::rule> faults;
    std::vector<std::string> steps;
    std::vector<urb_end> want;   // every URB's end, in order; a refused submission has none
    // A device that gives each URB's outcome outright, in order (as a
    // recording does), instead of the synthetic one with `faults`.
    std::vector<emu::urb_plan> given = {};
    emu::bus_speed speed = emu::bus_speed::high;   // the synthetic device's
};

emu::urb_plan given(int status, int actual, int in_bytes = 0) {
    emu::urb_plan p;
    p.given = true;
    p.status = status;
    p.actual = actual;
    p.data.resize(static_cast<std::size_t>(in_bytes));
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<std::uint8_t>(i * 7);
    return p;
}

void PrintTo(const agreement_case &c, std::ostream *os) { *os << c.name; }

std::vector<agreement_case> agreement_cases() {
    const auto cmd = [](int status, int actual = 4) { return urb_end{0x03, status, actual, {}}; };
    const auto rep = [](int status, int actual = 4) { return urb_end{0x82, status, actual, {}}; };
    const auto frm = [](int status, int actual) { return urb_end{0x81, status, actual, {}}; };
    std::vector<agreement_case> cases = {
        {"replies_answer_commands", {}, {first, reply, reply}, {cmd(0), rep(0), rep(-ENOENT, 0)}},
        {"stall_on_a_write_halts_until_cleared",
         {{0x03, 0, 1, fault::stall}},
         {first, second, "c03", second, reply},
         {cmd(-EPIPE, 0), cmd(-EPIPE, 0), cmd(0), rep(0)}},
        {"stall_on_a_read_halts_until_cleared",
         {{0x82, 0, 1, fault::stall}},
         {first, reply, reply, "c82", reply},
         {cmd(0), rep(-EPIPE, 0), rep(-EPIPE, 0), rep(0)}},
        {"hung_write_is_given_up", {{0x03, 0, 1, fault::hang}}, {first, second, reply},
         {cmd(-ENOENT, 0), cmd(0), rep(0)}},
        {"hung_read_is_given_up", {{0x82, 0, 1, fault::hang}}, {first, reply, reply},
         {cmd(0), rep(-ENOENT, 0), rep(0)}},
        // Not due before it is given up: nothing consumed.
        {"read_delayed_past_its_timeout_is_given_up", {{0x82, 0, 1, fault::none, 0, 5000}}, {first, reply, reply},
         {cmd(0), rep(-ENOENT, 0), rep(0)}},
        {"unplug_on_a_write_ends_everything", {{0x03, 1, 1, fault::unplug}}, {first, second, reply, "c03"},
         {cmd(0), cmd(-ESHUTDOWN, 0)}},
        {"unplug_on_a_read_ends_everything", {{0x82, 0, 1, fault::unplug}}, {first, reply, second},
         {cmd(0), rep(-ESHUTDOWN, 0)}},
        {"babbling_write", {{0x03, 0, 1, fault::overflow}}, {first, reply}, {cmd(-EOVERFLOW), rep(0)}},
        // Babble fills the read past the reply.
        {"babbling_read", {{0x82, 0, 1, fault::overflow}}, {first, reply}, {cmd(0), rep(-EOVERFLOW, 4096)}},
        {"short_write", {{0x03, 0, 1, fault::short_data, 3}}, {first, reply}, {cmd(0, 3), rep(-ENOENT, 0)}},
        {"short_read", {{0x82, 0, 1, fault::short_data, 2}}, {first, reply, reply},
         {cmd(0), rep(0, 2), rep(-ENOENT, 0)}},
        {"zero_length_write", {{0x03, 0, 1, fault::zero_length}}, {first, reply}, {cmd(0, 0), rep(-ENOENT, 0)}},
        {"zero_length_read", {{0x82, 0, 1, fault::zero_length}}, {first, reply, reply},
         {cmd(0), rep(0, 0), rep(0)}},
        {"stalled_frame_read", {{0x81, 0, 1, fault::stall}}, {stream_on, "f64", "c81", "f64"},
         {cmd(0), frm(-EPIPE, 0), frm(0, emu::frame_header_len)}},
        // A recording's outcomes as given, cut to each buffer.
        {"given_outcomes_cut_to_the_buffer",
         {},
         {first, reply, "f64", first},
         {cmd(0, 4), rep(-EOVERFLOW, 4096), frm(0, 10), cmd(-EPIPE, 0)},
         {given(0, 100), given(-EOVERFLOW, 0, 5000), given(0, 0, 10), given(-EPIPE, -5)}},
    };
    // The frame endpoint's packets at each speed (high speed's cases keep
    // their names): a 128-byte read is two whole packets at full speed and
    // babble above it.
    static std::deque<std::string> names;   // the cases' names live as long as the test
    for (const emu::bus_speed speed : {emu::bus_speed::full, emu::bus_speed::high, emu::bus_speed::super}) {
        const bool full = speed == emu::bus_speed::full;
        const std::string suffix =
            speed == emu::bus_speed::high ? "" : std::string("_at_") + emu::facts_of(speed).name + "_speed";
        const agreement_case at_speed[] = {
            {"frame_header_and_body", {}, {stream_on, "f64", "f40000"},
             {cmd(0), frm(0, emu::frame_header_len), frm(0, emu::frame_body_len)}},
            {"frame_read_smaller_than_the_header_babbles", {}, {stream_on, "f16"}, {cmd(0), frm(-EOVERFLOW, 16)}},
            {"babbling_frame_read", {{0x81, 0, 1, fault::overflow}}, {stream_on, "f64", "f40000"},
             {cmd(0), frm(-EOVERFLOW, 64), frm(0, emu::frame_body_len)}},
            {"body_read_of_128_bytes", {}, {stream_on, "f64", "f128"},
             {cmd(0), frm(0, emu::frame_header_len), frm(full ? 0 : -EOVERFLOW, 128)}},
        };
        for (agreement_case c : at_speed) {
            names.push_back(c.name + suffix);
            c.name = names.back().c_str();
            c.speed = speed;
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

// Gives each URB the next of its plans, and has no data of its own.
class given_model final : public emu::device_model {
public:
    explicit given_model(std::vector<emu::urb_plan> plans) : plans_(std::move(plans)) {}
    bytes descriptors() const override { return emu::firmware_descriptors(emu::device_spec{}); }
    int set_configuration(int) override { return 0; }
    bool has_endpoint(std::uint8_t ep) const override {
        return ep == emu::ep_cmd_out || ep == emu::ep_reply_in || ep == emu::ep_frame_in;
    }
    emu::urb_plan submitted(const emu::urb_info &) override {
        if (next_ == plans_.size()) {
            ADD_FAILURE() << "more URBs than plans";
            return {};
        }
        return plans_[next_++];
    }
    void out_taken(std::uint8_t, const std::uint8_t *, int) override { ADD_FAILURE() << "OUT data taken"; }
    bool in_packet(std::uint8_t, bytes &) override { return false; }

private:
    std::vector<emu::urb_plan> plans_;
    std::size_t next_ = 0;
};

std::unique_ptr<emu::device_model> device_of(const agreement_case &c) {
    if (!c.given.empty()) return std::make_unique<given_model>(c.given);
    emu::device_spec d;
    d.rules = c.faults;
    d.speed = c.speed;
    return emu::make_firmware(d);
}

// ------------------------------------------------------------ over usbfs

std::vector<urb_end> over_usbfs(const agreement_case &c, std::string &trace) {
    emu::testbed bed;
    bed.add(device_of(c));
    emu::child_options o;
    o.argv = {DEVICE_STEPS, std::to_string(timeout_ms)};
    o.argv.insert(o.argv.end(), c.steps.begin(), c.steps.end());
    emu::child p(bed, o);
    p.close_stdin();
    EXPECT_EQ(p.wait(30000), 0) << p.err();
    trace = p.out() + bed.log_text();
    std::vector<urb_end> ends;
    for (const usbmon::record &r : bed.recorded().records) {
        if (r.type == 'C' && r.xfer == usbmon::bulk) {
            ends.push_back({r.ep, r.status, static_cast<int>(r.urb_len), r.data});
        }
    }
    return ends;
}

// ------------------------------------------------------------ over USB/IP

using usbip_peer::be32;
using usbip_peer::be32_at;

// The kernel's side of a served device: each URB is submitted and at once
// unlinked; the device answers in order, so the URB's RET_SUBMIT comes
// before the RET_UNLINK if it ended at once, and an unlink that finds it
// pending gives it up (as libusb's timeout does over usbfs).
class vhci_side {
public:
    explicit vhci_side(std::unique_ptr<emu::device_model> model) : model_(std::move(model)) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        fd_ = sv[0];
        device_fd_ = sv[1];
        opt_.unplug = [this] { unplugged_ = true; };
        opt_.log = [this](const std::string &l) { log += l + "\n"; };
        thread_ = std::thread([this] { emu::serve_usbip(*model_, device_fd_, opt_); });
    }
    ~vhci_side() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        close(device_fd_);
    }

    // One step of device_steps; the URB's end, if it had one.
    std::optional<urb_end> step(const std::string &s) {
        bytes setup(8, 0), out;
        std::uint8_t ep = 0;
        int len = 0;
        if (s[0] == 'w') {
            char *colon = nullptr;
            const unsigned long word = std::strtoul(s.c_str() + 1, &colon, 16);
            ep = 0x03;
            len = std::atoi(colon + 1);
            out.assign(static_cast<std::size_t>(len), 0);
            for (int i = 0; i < 4 && i < len; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word >> (8 * i));
        } else if (s[0] == 'r') {
            ep = 0x82;
            len = 4096;
        } else if (s[0] == 'f') {
            ep = 0x81;
            len = std::atoi(s.c_str() + 1);
        } else {
            // CLEAR_FEATURE(ENDPOINT_HALT) of the endpoint named.
            setup = {0x02, 0x01, 0, 0, static_cast<std::uint8_t>(std::strtoul(s.c_str() + 1, nullptr, 16)), 0, 0, 0};
        }
        const std::uint32_t seq = next_seq_++;
        const std::uint32_t unlink_seq = next_seq_++;
        submit(seq, ep, len, out, setup);
        unlink(unlink_seq, seq);
        std::optional<urb_end> end;
        for (;;) {
            bytes h;
            if (!read_n(h, emu::usbip::header_len)) {
                ADD_FAILURE() << "no answer to " << s;
                return end;
            }
            const std::uint32_t code = be32_at(h, 0), at = be32_at(h, 4);
            const int status = static_cast<int>(be32_at(h, 20));
            if (code == emu::usbip::ret_unlink && at == unlink_seq) {
                if (status == -ECONNRESET && ep != 0) {
                    // Given up while pending; a detached port ends it with the port.
                    end = urb_end{ep, unplugged_ ? -ESHUTDOWN : -ENOENT, 0, {}};
                }
                return end;
            }
            EXPECT_EQ(code, emu::usbip::ret_submit);
            EXPECT_EQ(at, seq);
            const int actual = static_cast<int>(be32_at(h, 24));
            urb_end e{ep, status, actual, {}};
            if ((ep & 0x80) != 0 && actual > 0 && !read_n(e.data, static_cast<std::size_t>(actual))) {
                ADD_FAILURE() << "the data of " << s << " cut short";
                return end;
            }
            if (ep != 0) {
                end = e;
            } else {
                EXPECT_EQ(status, 0) << s;
            }
        }
    }

    std::string log;

private:
    void submit(std::uint32_t seq, std::uint8_t ep, int len, const bytes &out, const bytes &setup) {
        const bool in = (ep & 0x80) != 0;
        bytes m;
        be32(m, emu::usbip::cmd_submit);
        be32(m, seq);
        be32(m, 1u << 16 | 2u);
        be32(m, in ? emu::usbip::dir_in : emu::usbip::dir_out);
        be32(m, ep & 0x0Fu);
        be32(m, in ? 0x0200u : 0u);
        be32(m, static_cast<std::uint32_t>(len));
        be32(m, 0);
        be32(m, 0);
        be32(m, 0);
        m.insert(m.end(), setup.begin(), setup.end());
        if (!in) m.insert(m.end(), out.begin(), out.end());
        send(m);
    }
    void unlink(std::uint32_t seq, std::uint32_t target) {
        bytes m;
        be32(m, emu::usbip::cmd_unlink);
        be32(m, seq);
        be32(m, 1u << 16 | 2u);
        be32(m, 0);
        be32(m, 0);
        be32(m, target);
        m.resize(emu::usbip::header_len, 0);
        send(m);
    }
    void send(const bytes &m) {
        ASSERT_EQ(write(fd_, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    }
    bool read_n(bytes &b, std::size_t n) { return usbip_peer::read_n(fd_, b, n); }

    std::unique_ptr<emu::device_model> model_;
    int fd_ = -1;
    int device_fd_ = -1;
    emu::usbip_options opt_;
    std::atomic<bool> unplugged_{false};
    std::uint32_t next_seq_ = 1;
    std::thread thread_;
};

std::vector<urb_end> over_usbip(const agreement_case &c, std::string &trace) {
    vhci_side k(device_of(c));
    std::vector<urb_end> ends;
    for (const std::string &s : c.steps) {
        if (std::optional<urb_end> e = k.step(s)) ends.push_back(*e);
    }
    trace = k.log;
    return ends;
}

class transports : public ::testing::TestWithParam<agreement_case> {};

TEST_P(transports, end_every_urb_alike) {
    const agreement_case &c = GetParam();
    std::string usbfs_trace, usbip_trace;
    const std::vector<urb_end> usbfs = over_usbfs(c, usbfs_trace);
    const std::vector<urb_end> usbip = over_usbip(c, usbip_trace);
    EXPECT_EQ(usbfs, c.want) << "over usbfs:\n" << usbfs_trace;
    EXPECT_EQ(usbip, c.want) << "over USB/IP:\n" << usbip_trace;
    ASSERT_EQ(usbfs.size(), usbip.size());
    for (std::size_t i = 0; i < usbfs.size(); ++i) {
        EXPECT_TRUE(usbfs[i].data == usbip[i].data) << "URB " << i << " " << usbfs[i] << ": the data differ";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, transports, ::testing::ValuesIn(agreement_cases()),
                         [](const ::testing::TestParamInfo<agreement_case> &p) { return std::string(p.param.name); });

}  // namespace
