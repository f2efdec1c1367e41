// The trace: names and text of its events, helpers over it, and the text
// of the trace and the recording together.
#include "testbed.h"

#include "hex_text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "usbmon_session.h"

namespace emu {

const char *op_name(op o) {
    switch (o) {
    case op::set_config: return "SETCONFIGURATION";
    case op::claim: return "CLAIMINTERFACE";
    case op::release: return "RELEASEINTERFACE";
    case op::clear_halt: return "CLEAR_HALT";
    case op::reset_ep: return "RESETEP";
    case op::refused: return "SUBMIT";   // with the errno it was refused with
    case op::reap: return "REAP";
    case op::discard: return "DISCARD";
    case op::open: return "OPEN";
    case op::close: return "CLOSE";
    case op::unplug: return "UNPLUG";
    case op::other: return "OTHER";
    }
    return "?";
}

namespace {

// One line of the text: the fields every line has, the open when not the
// first, and the first 16 bytes of data.
std::string line(std::int64_t t_ns, int device, const char *what, std::uint8_t ep, int length, int status, int value,
                 int transfer, int open, const std::vector<std::uint8_t> &data) {
    char head[160];
    std::snprintf(head, sizeof head, "%14.3f ms dev%d %-16s ep=%02x len=%-5d status=%-4d value=%d xfer=%d",
                  static_cast<double>(t_ns) / 1e6, device, what, ep, length, status, value, transfer);
    std::string s = head;
    if (open != 0) {
        s += " open=" + std::to_string(open);
    }
    // The log shows at most 16 bytes of a transfer.
    if (!data.empty()) s += " data=" + common::hex_text(data.data(), data.size(), 16, 16);
    return s;
}

}  // namespace

std::string wire_event::text() const {
    return line(t_ns, device, op_name(what), ep, length, status, value, transfer, open, {});
}

std::vector<wire_event> select(const std::vector<wire_event> &log, op what, std::uint8_t ep, int device) {
    std::vector<wire_event> out;
    for (const wire_event &e : log) {
        if (e.what == what && (ep == 0 || e.ep == ep) && (device < 0 || e.device == device)) {
            out.push_back(e);
        }
    }
    return out;
}

std::string log_text(const std::vector<wire_event> &log, const recording &rec) {
    // Each record's device (its index in the test bed) and transfer number,
    // as each device's session reads them.
    const std::size_t n = rec.records.size();
    std::vector<int> device_of(n, -1), transfer_of(n, -1);
    for (std::size_t d = 0; d < rec.devices.size(); ++d) {
        const usbmon::session s = usbmon::read_session(rec.records, {rec.devices[d].bus, rec.devices[d].device, -1});
        for (const usbmon::urb &u : s.urbs) {
            for (const usbmon::record *r : {u.submitted ? &u.s : nullptr, u.ended ? &u.e : nullptr}) {
                if (r == nullptr || r->number == 0 || r->number > n) continue;
                device_of[r->number - 1] = static_cast<int>(d);
                transfer_of[r->number - 1] = u.transfer;
            }
        }
    }
    std::string out;
    std::size_t next = 0;
    auto records_up_to = [&](std::size_t end) {
        for (; next < std::min(end, n); ++next) {
            const usbmon::record &r = rec.records[next];
            if (r.xfer != usbmon::bulk) continue;   // the trace has the ioctls they come from
            const bool s = r.type == 'S';
            out += line(rec.monotonic_ns(usbmon::time_ns(r)), device_of[next], s ? "SUBMIT" : "COMPLETE", r.ep,
                        static_cast<int>(r.urb_len), s ? 0 : r.status, s ? static_cast<int>(r.xfer_flags) : 0,
                        transfer_of[next], 0, r.data);
            out += '\n';
        }
    };
    for (const wire_event &e : log) {
        records_up_to(e.records);
        out += e.text();
        out += '\n';
    }
    records_up_to(n);
    return out;
}

}  // namespace emu
