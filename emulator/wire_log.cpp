// The wire log: names and text of its events, and helpers over it.
#include "testbed.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace emu {

// The switch has no default, so a compiler that checks enum switches can point out an operation
// added without a name; "?" is left for a value outside the enum.
const char *op_name(op o) {
    switch (o) {
    case op::set_config: return "SETCONFIGURATION";
    case op::claim: return "CLAIMINTERFACE";
    case op::release: return "RELEASEINTERFACE";
    case op::clear_halt: return "CLEAR_HALT";
    case op::reset_ep: return "RESETEP";
    case op::submit: return "SUBMIT";
    case op::complete: return "COMPLETE";
    case op::reap: return "REAP";
    case op::discard: return "DISCARD";
    case op::open: return "OPEN";
    case op::close: return "CLOSE";
    case op::unplug: return "UNPLUG";
    case op::other: return "OTHER";
    }
    return "?";
}

std::string wire_event::text() const {
    char head[160];
    // Times print in milliseconds, so 1500000 ns reads 1.500; the 16 columns fit the longest
    // names, such as SETCONFIGURATION, and keep the later fields aligned.
    std::snprintf(head, sizeof head, "%14.3f ms dev%d %-16s ep=%02x len=%-5d status=%-4d value=%d xfer=%d",
                  static_cast<double>(t_ns) / 1e6, device, op_name(what), ep, length, status, value,
                  transfer);
    std::string s = head;
    if (open != 0) {
        s += " open=" + std::to_string(open);
    }
    if (!data.empty()) {
        s += " data=";
        // A long payload is cut to 16 bytes: 20 bytes print as 32 hex digits and "...".
        const std::size_t shown = std::min<std::size_t>(data.size(), 16);
        for (std::size_t i = 0; i < shown; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", data[i]);
            s += hex;
        }
        if (shown < data.size()) {
            s += "...";
        }
    }
    return s;
}

// Returns copies in log order. An `ep` of 0 or a negative `device` matches everything, so events
// of endpoint 0 cannot be asked for alone.
std::vector<wire_event> select(const std::vector<wire_event> &log, op what, std::uint8_t ep, int device) {
    std::vector<wire_event> out;
    for (const wire_event &e : log) {
        if (e.what == what && (ep == 0 || e.ep == ep) && (device < 0 || e.device == device)) {
            out.push_back(e);
        }
    }
    return out;
}

// Submissions logged with a nonzero status are left out; the payloads keep the order of the log.
std::vector<bytes> out_frames(const std::vector<wire_event> &log, int device) {
    std::vector<bytes> out;
    for (const wire_event &e : select(log, op::submit, ep_cmd_out, device)) {
        if (e.status == 0) out.push_back(e.data);
    }
    return out;
}

}  // namespace emu
