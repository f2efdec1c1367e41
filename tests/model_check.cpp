#include "model_check.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

namespace model_check {

namespace {

// A value outside the four known types also reads as bulk.
const char *xfer_name(std::uint8_t x) {
    switch (x) {
    case usbmon::iso: return "iso";
    case usbmon::interrupt: return "interrupt";
    case usbmon::control: return "control";
    default: return "bulk";
    }
}

std::string hex(const std::uint8_t *p, std::size_t n) {
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Setup bytes count only where a setup is present, so leftover bytes in a step without one cannot
// part the sides. A field added here needs its line in `how_they_differ` too, or a difference in
// it would be reported without a name.
bool same(const step &a, const step &b) {
    return a.type == b.type && a.xfer == b.xfer && a.ep == b.ep && a.urb == b.urb && a.id == b.id &&
           a.t_ns == b.t_ns && a.bus == b.bus && a.device == b.device && a.in_run == b.in_run &&
           a.flags == b.flags && a.status == b.status && a.len == b.len && a.has_setup == b.has_setup &&
           (!a.has_setup || a.setup == b.setup) && a.data == b.data;
}

// What the two sides of a step differ in, when `same` says they do.
std::string how_they_differ(const step &k, const step &m) {
    std::vector<std::string> d;
    if (k.type != m.type || k.xfer != m.xfer || k.ep != m.ep) d.emplace_back("record");
    if (k.urb != m.urb) d.emplace_back("URB (order of submissions)");
    if (k.id != m.id) d.emplace_back("id");
    if (k.t_ns != m.t_ns) d.emplace_back("time");
    if (k.bus != m.bus || k.device != m.device) d.emplace_back("bus or device");
    if (k.in_run != m.in_run) d.emplace_back("in the run");
    if (k.flags != m.flags) d.emplace_back("flags");
    if (k.status != m.status) d.emplace_back("status");
    if (k.len != m.len) d.emplace_back("length");
    if (k.has_setup != m.has_setup || (k.has_setup && k.setup != m.setup)) d.emplace_back("setup");
    if (k.data != m.data) d.emplace_back("data");
    std::string s;
    for (const std::string &x : d) s += (s.empty() ? "" : ", ") + x;
    return s;
}

}  // namespace

std::string step::text() const {
    std::ostringstream s;
    char ep_text[8];
    std::snprintf(ep_text, sizeof ep_text, "0x%02x", ep);
    s << type << ' ' << xfer_name(xfer) << ' ' << ep_text << " urb " << urb;
    // A submission's status is left out of the text, though `same` still compares it.
    if (type != 'S') s << " status " << usbmon::status_name(status);
    s << " len " << len;
    // std::hex stays in force on the stream, so std::dec has to follow or the data length below
    // would print in hexadecimal.
    if (flags != 0) s << " flags 0x" << std::hex << flags << std::dec;
    if (has_setup) s << " setup " << hex(setup.data(), setup.size());
    if (!data.empty()) {
        const std::size_t shown = std::min<std::size_t>(data.size(), 16);
        s << " data[" << data.size() << "] " << hex(data.data(), shown) << (shown < data.size() ? "..." : "");
    }
    if (!in_run) s << " (outside the run)";
    return s.str();
}

// The one table of what differs between the kernel's capture and the
// model's recording by the nature of the two.
const std::vector<nature> &by_nature() {
    static const std::vector<nature> table = {
        {"URB ids",
         "the kernel's are the addresses of its URBs, reused once a URB is freed; the model counts its own. "
         "Each side pairs an S with its C by id, and `urb` numbers the URBs in submission order instead",
         [](step &s) { s.id = 0; }, nullptr},
        {"times",
         "the guest's clock under an emulated processor against the host's; the order of the records is "
         "compared, their times are not",
         [](step &s) { s.t_ns = 0; }, nullptr},
        {"bus and device numbers",
         "vhci-hcd's bus (its USB 2 root hub's at full and high speed, its USB 3 one's at SuperSpeed) and the "
         "address the kernel gave the device at each attach, against the test bed's 001/002; only the "
         "device's own records are selected on either side",
         [](step &s) {
             s.bus = 0;
             s.device = 0;
         },
         nullptr},
        {"the kernel's records outside the tool's run",
         "the kernel enumerates the device when it is attached (GET_DESCRIPTOR, SET_CONFIGURATION of its own) "
         "and the device server detaches it after the run; the model's recording holds the tool's run only",
         nullptr, [](const step &s, side from) { return from == side::kernel && !s.in_run; }},
    };
    return table;
}

std::vector<step> steps(const std::vector<usbmon::record> &records, const selection &sel) {
    usbmon::choice want;
    want.bus = sel.bus;
    want.device = sel.device;
    const usbmon::session ses = usbmon::read_session(records, want);
    // The URBs numbered in the order of their submissions; an end whose
    // submission the capture lacks has none.
    std::vector<int> number(ses.urbs.size(), -1);
    int next = 0;
    for (std::size_t i = 0; i < ses.urbs.size(); ++i) {
        if (ses.urbs[i].submitted) number[i] = next++;
    }
    std::vector<step> out;
    for (const usbmon::event &ev : ses.events) {
        const usbmon::record &r = ev.end ? ses.urbs[ev.urb].e : ses.urbs[ev.urb].s;
        step s;
        s.type = r.type;
        s.xfer = r.xfer;
        s.ep = r.ep;
        s.urb = number[ev.urb];
        s.id = r.id;
        s.t_ns = usbmon::time_ns(r);
        s.bus = r.bus;
        s.device = r.device;
        s.in_run = s.t_ns >= sel.from_ns && s.t_ns <= sel.to_ns;
        s.flags = r.xfer_flags;
        s.status = r.status;
        s.len = r.urb_len;
        s.has_setup = r.has_setup;
        s.setup = r.setup;
        s.data.assign(r.data.begin(), r.data.end());
        out.push_back(std::move(s));
    }
    return out;
}

// Both vectors are taken by value because the table rewrites them. An example: if the kernel has
// the S on 0x82 before the C on 0x03 and the model has them the other way round, the sequences
// part at that step, and "record" is among the differences named.
std::string compare(std::vector<step> kernel, std::vector<step> model) {
    auto through_table = [](std::vector<step> &v, side from) {
        std::vector<step> kept;
        for (step &s : v) {
            bool dropped = false;
            // All drops are decided before any levelling, so a `drop` sees the step as recorded.
            for (const nature &n : by_nature()) {
                if (n.drop != nullptr && n.drop(s, from)) dropped = true;
            }
            if (dropped) continue;
            for (const nature &n : by_nature()) {
                if (n.level != nullptr) n.level(s);
            }
            kept.push_back(std::move(s));
        }
        // The URBs numbered again, from 0, among the steps kept.
        std::map<int, int> renumber;
        // Dropped steps leave gaps: if the kernel's enumeration took URB 0, the tool's first URB
        // is 1 there but 0 in the model, and this makes both 0. Unpaired steps keep their -1.
        for (step &s : kept) {
            if (s.urb < 0) continue;
            // The size is read before the insertion, so a new URB gets the next free number; for
            // one already in the map, emplace changes nothing and returns the earlier entry.
            const auto it = renumber.emplace(s.urb, static_cast<int>(renumber.size())).first;
            s.urb = it->second;
        }
        v = std::move(kept);
    };
    through_table(kernel, side::kernel);
    through_table(model, side::model);

    // Ends at the first unequal step, or at the shorter side's length when one is a prefix of the
    // other.
    std::size_t i = 0;
    while (i < kernel.size() && i < model.size() && same(kernel[i], model[i])) ++i;
    if (i == kernel.size() && i == model.size()) return "";
    std::ostringstream s;
    s << "the kernel's capture and the model's recording part at step " << i << " (of " << kernel.size()
      << " and " << model.size() << ")";
    // With one side at its end there is no pair to describe; the "(none)" line below shows it
    // instead.
    if (i < kernel.size() && i < model.size()) s << ", in: " << how_they_differ(kernel[i], model[i]);
    s << "\n";
    // Shows three steps either side of the parting: i = 5 gives 2 to 8. The index is unsigned, so
    // i = 1 must start at 0 rather than wrap round.
    const std::size_t from = i >= 3 ? i - 3 : 0;
    for (std::size_t k = from; k < i + 4; ++k) {
        if (k >= kernel.size() && k >= model.size()) break;
        s << (k == i ? "> " : "  ") << k << "\n";
        s << "    kernel: " << (k < kernel.size() ? kernel[k].text() : "(none)") << "\n";
        s << "    model:  " << (k < model.size() ? model[k].text() : "(none)") << "\n";
    }
    return s.str();
}

}  // namespace model_check
