// Reading a usbmon capture as the wire log (kernel_wire.h), the way the
// kernel tests judge the tool's runs in the guest: checked against the
// emulated device, whose session is both a wire log and a usbmon capture,
// and on records made by hand for what only a real capture has.
#include <gtest/gtest.h>

#include <cerrno>

#include "harness.h"
#include "kernel_wire.h"

namespace {

using emu::op;
using emu::wire_event;

struct session_case {
    const char *name;
    std::vector<emu::rule> rules;
};

void PrintTo(const session_case &c, std::ostream *os) { *os << c.name; }

class capture_as_wire_log : public harness::tool_test, public ::testing::WithParamInterface<session_case> {};

std::string brief(const wire_event &e) {
    char b[160];
    std::snprintf(b, sizeof b, "%s ep=%02x len=%d status=%d value=%d transfer=%d data=%zu", emu::op_name(e.what), e.ep,
                  e.length, e.status, e.value, e.transfer, e.data.size());
    return b + std::string(" ") + harness::hex(emu::bytes(e.data.begin(), e.data.begin() + static_cast<long>(
                                                              std::min<std::size_t>(e.data.size(), 8))));
}

// What of the emulated wire log a capture can show: the URBs that reached
// the device, the configurations and halt clearings that went through, and
// the unplug when a URB was under way then.
std::vector<std::string> visible(const std::vector<wire_event> &log) {
    std::vector<std::string> r;
    for (const wire_event &e : log) {
        const bool accepted = e.status == 0 && (e.what == op::submit || e.what == op::set_config ||
                                                e.what == op::clear_halt);
        if (accepted || e.what == op::complete || e.what == op::unplug) r.push_back(brief(e));
    }
    return r;
}

// The emulated session of the tool, recorded as usbmon captures it, reads
// back as the very wire log the emulator wrote, event for event; and the
// oracle derives the same console lines and frame files from either.
TEST_P(capture_as_wire_log, is_the_emulated_wire_log) {
    harness::run_spec spec;
    spec.devices[0].rules = GetParam().rules;
    const harness::run_result r = run(spec);
    const std::vector<wire_event> read = kernel::wire_log(r.recording.records, {});
    std::vector<std::string> got;
    for (const wire_event &e : read) got.push_back(brief(e));
    EXPECT_EQ(got, visible(r.log));
    for (std::size_t i = 1; i < read.size(); ++i) EXPECT_LE(read[i - 1].t_ns, read[i].t_ns) << brief(read[i]);

    if (!harness::wire::unplugged(r.log)) {
        EXPECT_EQ(harness::wire::exchange_lines(read), harness::wire::exchange_lines(r.log));
    }
    // Once the device is gone, the captures the program goes on trying are
    // refused before the wire.
    const auto a = harness::wire::captures(read), b = harness::wire::captures(r.log);
    if (harness::wire::unplugged(r.log)) {
        ASSERT_LE(a.size(), b.size());
    } else {
        ASSERT_EQ(a.size(), b.size());
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].file, b[i].file) << "capture " << i;
        EXPECT_EQ(a[i].found, b[i].found) << "capture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, capture_as_wire_log,
    ::testing::Values(session_case{"plain", {}},
                      session_case{"stalled_reply", {{0x82, 1, 1, emu::fault::stall}}},
                      session_case{"stalled_closing_write", {{0x03, 5, 1, emu::fault::stall}}},
                      session_case{"frame_read_timeout", {{0x81, 0, 1, emu::fault::hang}}},
                      session_case{"babble_in_body", {{0x81, 1, 1, emu::fault::overflow}}},
                      session_case{"short_header", {{0x81, 0, 1, emu::fault::short_data, 10}}},
                      session_case{"unplug_in_body_read", {{0x81, 1, 1, emu::fault::unplug}}}),
    harness::by_name{});

// ------------------------------------------- what only a real capture has

usbmon::record rec(char type, std::uint64_t id, std::uint8_t ep, std::uint32_t len, std::int32_t status = 0,
                   std::int64_t us = 0, std::uint8_t device = 2) {
    usbmon::record r;
    r.type = type;
    r.id = id;
    r.xfer = usbmon::bulk;
    r.ep = ep;
    r.bus = 1;
    r.device = device;
    r.urb_len = len;
    r.status = type == 'S' ? -EINPROGRESS : status;
    r.ts_sec = 1000 + us / 1000000;
    r.ts_usec = static_cast<std::int32_t>(us % 1000000);
    return r;
}

usbmon::record control(char type, std::uint64_t id, std::array<std::uint8_t, 8> setup, std::int32_t status = 0,
                       std::int64_t us = 0) {
    usbmon::record r = rec(type, id, 0x00, 0, status, us);
    r.xfer = usbmon::control;
    r.has_setup = type == 'S';
    r.setup = setup;
    return r;
}

struct records_case {
    const char *name;
    std::vector<usbmon::record> records;
    kernel::wire_filter filter;
    std::vector<std::string> want;   // "OP ep transfer status" per event
};

void PrintTo(const records_case &c, std::ostream *os) { *os << c.name; }

class hand_made_capture : public ::testing::TestWithParam<records_case> {};

TEST_P(hand_made_capture, reads_as_the_wire_log) {
    std::vector<std::string> got;
    for (const wire_event &e : kernel::wire_log(GetParam().records, GetParam().filter)) {
        char b[64];
        std::snprintf(b, sizeof b, "%s %02x %d %d", emu::op_name(e.what), e.ep, e.transfer, e.status);
        got.emplace_back(b);
    }
    EXPECT_EQ(got, GetParam().want);
}

kernel::wire_filter window(std::int64_t from_us, std::int64_t to_us) {
    kernel::wire_filter f;
    f.from_ns = (1000LL * 1000000 + from_us) * 1000;
    f.to_ns = (1000LL * 1000000 + to_us) * 1000;
    return f;
}

const std::array<std::uint8_t, 8> set_config_1 = {0x00, 0x09, 0x01, 0, 0, 0, 0, 0};
const std::array<std::uint8_t, 8> clear_halt_82 = {0x02, 0x01, 0x00, 0, 0x82, 0, 0, 0};
const std::array<std::uint8_t, 8> get_descriptor = {0x80, 0x06, 0x00, 0x01, 0, 0, 18, 0};

INSTANTIATE_TEST_SUITE_P(
    cases, hand_made_capture,
    ::testing::Values(
        // The kernel reuses a freed URB's address: each C ends the latest S
        // of its id, and numbers go on per endpoint.
        records_case{"reused_urb_ids",
                     {rec('S', 7, 0x03, 4), rec('C', 7, 0x03, 4), rec('S', 7, 0x82, 4096), rec('C', 7, 0x82, 4),
                      rec('S', 7, 0x03, 4), rec('C', 7, 0x03, 4)},
                     {},
                     {"SUBMIT 03 0 0", "COMPLETE 03 0 0", "SUBMIT 82 0 0", "COMPLETE 82 0 0", "SUBMIT 03 1 0",
                      "COMPLETE 03 1 0"}},
        // The root hub's status URBs and enumeration before the run are not the tool's.
        records_case{"root_hub_and_enumeration_left_out",
                     {rec('S', 1, 0x81, 4, 0, 0, 1), control('S', 2, get_descriptor, 0, 10), control('C', 2, {}, 0, 11),
                      control('S', 3, set_config_1, 0, 20), control('C', 3, {}, 0, 21), rec('S', 4, 0x81, 64, 0, 100),
                      rec('C', 4, 0x81, 64, 0, 200), rec('C', 1, 0x81, 1, 0, 300, 1)},
                     window(50, 1000),
                     {"SUBMIT 81 0 0", "COMPLETE 81 0 0"}},
        // Standard requests of the run; a halt clearing that stalls has its errno.
        records_case{"configuration_and_halts",
                     {control('S', 3, set_config_1), control('C', 3, {}), control('S', 4, clear_halt_82),
                      control('C', 4, {}, -EPIPE), control('S', 5, get_descriptor), control('C', 5, {})},
                     {},
                     {"SETCONFIGURATION 00 -1 0", "CLEAR_HALT 82 -1 32"}},
        // A submission the host controller refused; a URB cut short by the
        // device going, then one the window ends before it completes.
        records_case{"refused_and_unplugged",
                     {rec('E', 8, 0x03, 4, -ENOMEM), rec('S', 9, 0x81, 40000, 0, 10), rec('C', 9, 0x81, 0, -ESHUTDOWN, 20),
                      rec('S', 10, 0x82, 4096, 0, 30), rec('C', 10, 0x82, 0, -ESHUTDOWN, 40)},
                     window(0, 35),
                     {"SUBMIT 03 0 12", "SUBMIT 81 0 0", "COMPLETE 81 0 -108", "UNPLUG 00 -1 0", "SUBMIT 82 0 0"}}),
    harness::by_name{});

}  // namespace
