// The comparison of a kernel's capture with our usbfs model's recording
// (model_check.h), on a small session made by hand: what differs by the
// nature of the two passes, every other difference is found and named.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "model_check.h"

namespace {

usbmon::record rec(char type, std::uint8_t xfer, std::uint8_t ep, std::uint64_t id, std::uint32_t len,
                   std::vector<std::uint8_t> data = {}, std::int32_t status = 0) {
    usbmon::record r;
    r.type = type;
    r.xfer = xfer;
    r.ep = ep;
    r.id = id;
    r.bus = 1;
    r.device = 2;
    r.urb_len = len;
    r.status = type == 'S' ? -EINPROGRESS : status;
    r.data = std::move(data);
    r.data_len = static_cast<std::uint32_t>(r.data.size());
    r.xfer_flags = (ep & 0x80) != 0 ? 0x200 : 0;
    return r;
}

// SET_CONFIGURATION(1), a command out on 0x03, its reply on 0x82, a frame
// header read on 0x81; one record every millisecond.
std::vector<usbmon::record> session() {
    std::vector<usbmon::record> s = {
        rec('S', usbmon::control, 0x00, 0x100, 0),
        rec('C', usbmon::control, 0x00, 0x100, 0),
        rec('S', usbmon::bulk, 0x03, 0x200, 4, {0x6b, 0xb6, 0xb6, 0x6b}),
        rec('C', usbmon::bulk, 0x03, 0x200, 4),
        rec('S', usbmon::bulk, 0x82, 0x300, 4096),
        rec('C', usbmon::bulk, 0x82, 0x300, 4, {0x6b, 0x55, 0xce, 0xac}),
        rec('S', usbmon::bulk, 0x81, 0x400, 64),
        rec('C', usbmon::bulk, 0x81, 0x400, 28, std::vector<std::uint8_t>(28, 0x1b)),
    };
    s[0].has_setup = true;
    s[0].setup = {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i].ts_sec = 1000;
        s[i].ts_usec = static_cast<std::int32_t>(i * 1000);
    }
    return s;
}

struct change {
    const char *name;
    std::function<void(std::vector<usbmon::record> &)> apply;   // to the kernel's side
    const char *found;   // what the comparison names, nullptr: the two agree
};

void PrintTo(const change &c, std::ostream *os) { *os << c.name; }

class model_comparison : public ::testing::TestWithParam<change> {};

// The kernel's run as usbmon shows it: from 1000 s, the session at 1000 s
// plus the change's records; the kernel's records before 1000 s are
// outside the tool's run.
TEST_P(model_comparison, agrees_only_where_the_nature_of_the_two_differs) {
    std::vector<usbmon::record> kernel = session();
    GetParam().apply(kernel);
    model_check::selection run;
    run.bus = kernel[0].bus;
    run.device = kernel[0].device;
    run.from_ns = 1000LL * 1000000000LL;
    const std::string d =
        model_check::compare(model_check::steps(kernel, run), model_check::steps(session(), {}));
    if (GetParam().found == nullptr) {
        EXPECT_EQ(d, "");
    } else {
        EXPECT_NE(d.find(GetParam().found), std::string::npos) << d;
    }
}

using records = std::vector<usbmon::record>;

const change changes[] = {
    {"the_same", [](records &) {}, nullptr},
    // In the nature of the two.
    {"other_ids_reused",
     [](records &k) {
         for (auto &r : k) r.id = r.id == 0x300 ? 0x100 : r.id + 0xffff888000000000ULL;
     },
     nullptr},
    {"later_times",
     [](records &k) {
         for (auto &r : k) r.ts_usec += 777;
     },
     nullptr},
    {"another_address",
     [](records &k) {
         for (auto &r : k) r.device = 7;
     },
     nullptr},
    // A SuperSpeed device on vhci's USB 3 root hub, whose bus is the second.
    {"the_usb3_root_hubs_bus",
     [](records &k) {
         for (auto &r : k) r.bus = 2;
     },
     nullptr},
    {"enumeration_before_the_run",
     [](records &k) {
         usbmon::record s = rec('S', usbmon::control, 0x80, 0x900, 18);
         usbmon::record c = rec('C', usbmon::control, 0x80, 0x900, 18, std::vector<std::uint8_t>(18, 1));
         s.ts_sec = c.ts_sec = 999;
         k.insert(k.begin(), {s, c});
     },
     nullptr},
    {"another_device_between",
     [](records &k) {
         usbmon::record r = rec('C', usbmon::interrupt, 0x81, 0x900, 2, {0x02, 0x00});
         r.device = 1;
         r.ts_sec = 1000;
         k.insert(k.begin() + 3, r);
     },
     nullptr},
    // Faults of the model.
    {"another_status", [](records &k) { k[5].status = -EPIPE; }, "status"},
    {"another_actual_length", [](records &k) { k[7].urb_len = 27; }, "length"},
    {"another_buffer_length", [](records &k) { k[4].urb_len = 512; }, "length"},
    {"other_in_data", [](records &k) { k[7].data[27] = 0; }, "data"},
    {"other_out_data", [](records &k) { k[2].data[0] = 0x6c; }, "data"},
    {"another_transfer_type", [](records &k) { k[6].xfer = k[7].xfer = usbmon::interrupt; }, "record"},
    {"another_direction", [](records &k) { k[4].ep = k[5].ep = 0x02; }, "record"},
    {"refused_instead_of_completed", [](records &k) { k[3].type = 'E'; }, "record"},
    {"another_endpoint", [](records &k) { k[6].ep = k[7].ep = 0x82; }, "record"},
    {"another_request", [](records &k) { k[0].setup[2] = 2; }, "setup"},
    {"other_flags", [](records &k) { k[6].xfer_flags |= 0x1; }, "flags"},
    {"completions_in_another_order",
     [](records &k) {
         std::swap(k[3], k[4]);   // the reply read submitted before the command went out
     },
     "part at step 3"},
    {"a_record_more_in_the_run",
     [](records &k) {
         k.insert(k.end(), rec('S', usbmon::bulk, 0x81, 0x500, 40000));
         k.back().ts_sec = 1000;
     },
     "(none)"},
    {"a_record_less", [](records &k) { k.pop_back(); }, "(none)"},
};

INSTANTIATE_TEST_SUITE_P(changes, model_comparison, ::testing::ValuesIn(changes),
                         [](const ::testing::TestParamInfo<change> &p) { return std::string(p.param.name); });

}  // namespace
