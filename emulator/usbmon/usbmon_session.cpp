#include "usbmon_session.h"

#include <cerrno>
#include <map>

namespace usbmon {

namespace {

constexpr std::uint32_t short_not_ok = 0x0001;   // URB_SHORT_NOT_OK
constexpr std::uint8_t command_ep = 0x03;

bool is_root_hub(int device) { return device == 1; }

}  // namespace

bool find_vendor(const std::vector<record> &records, int want_bus, int vendor, int &bus, int &device) {
    std::map<std::uint64_t, bool> asks;   // URB id -> a GET_DESCRIPTOR(DEVICE) submission
    for (const record &r : records) {
        // Address 0 is every device's before SET_ADDRESS: the kernel reads the
        // device descriptor there first, and again at the address it gives.
        if (r.xfer != control || (r.ep & 0x7F) != 0 || r.device == 0 || r.bus == 0 ||
            (want_bus != 0 && r.bus != want_bus)) {
            continue;
        }
        if (r.type == 'S') {
            const setup_packet p = decode_setup(r.setup);
            asks[r.id] = r.has_setup && kind_of(p) == request::get_descriptor && (p.value >> 8) == 1;
        } else if (r.type == 'C' && asks[r.id] && r.status == 0 && r.data.size() >= 12 && r.data[1] == 1 &&
                   (r.data[8] | r.data[9] << 8) == vendor) {
            bus = r.bus;
            device = r.device;
            return true;
        }
    }
    return false;
}

setup_packet decode_setup(const std::array<std::uint8_t, 8> &s) {
    setup_packet p;
    p.request_type = s[0];
    p.request = s[1];
    p.value = static_cast<std::uint16_t>(s[2] | s[3] << 8);
    p.index = static_cast<std::uint16_t>(s[4] | s[5] << 8);
    p.length = static_cast<std::uint16_t>(s[6] | s[7] << 8);
    return p;
}

request kind_of(const setup_packet &s) {
    if ((s.request_type & 0x60) != 0) return request::class_or_vendor;
    if (s.request_type == 0x00 && s.request == 9) return request::set_configuration;
    if (s.request_type == 0x02 && s.request == 1 && s.value == 0) return request::clear_halt;
    if (s.request_type == 0x80 && s.request == 6) return request::get_descriptor;
    return request::other_standard;
}

bool urb::gone() const { return ended && (e.status == -ESHUTDOWN || e.status == -ENODEV); }

std::int64_t time_ns(const record &r) {
    return r.ts_sec * 1000000000LL + static_cast<std::int64_t>(r.ts_usec) * 1000;
}

std::int64_t urb::submit_ns() const { return time_ns(first()); }
std::int64_t urb::end_ns() const { return ended ? time_ns(e) : time_ns(s); }

std::vector<std::uint8_t> urb::data() const {
    if (!in()) return submitted ? s.data : std::vector<std::uint8_t>{};
    if (!ended || e.type != 'C') return {};
    std::vector<std::uint8_t> d = e.data;
    d.resize(e.urb_len, 0);
    return d;
}

bool choose(const std::vector<record> &records, const choice &want, int &bus, int &device, chosen_by &how) {
    // Bus numbers start at 1: a record of bus 0 (a damaged one) is no
    // device's, and 0 in a choice means any bus.
    const auto allowed = [&](const record &r) { return r.bus != 0 && (want.bus == 0 || r.bus == want.bus); };
    if (want.device != 0) {
        device = want.device;
        bus = want.bus;
        if (bus == 0) {
            // The first bus that has the device number.
            for (const record &r : records) {
                if (r.device == want.device && r.bus != 0) {
                    bus = r.bus;
                    break;
                }
            }
        }
        how = chosen_by::given;
        return bus != 0;
    }
    if (want.vendor >= 0 && find_vendor(records, want.bus, want.vendor, bus, device)) {
        how = chosen_by::vendor;
        return true;
    }
    const auto first = [&](auto fits, chosen_by by) {
        for (const record &r : records) {
            if (allowed(r) && fits(r)) {
                bus = r.bus;
                device = r.device;
                how = by;
                return true;
            }
        }
        return false;
    };
    return first([](const record &r) { return r.xfer == usbmon::bulk && r.ep == command_ep; },
                 chosen_by::command_traffic) ||
           first([](const record &r) { return r.xfer == usbmon::bulk; }, chosen_by::bulk_traffic) ||
           first([](const record &r) { return !is_root_hub(r.device); }, chosen_by::any_traffic);
}

session read_session(const std::vector<record> &records, const choice &want) {
    session out;
    if (!choose(records, want, out.bus, out.device, out.how)) {
        out.bus = out.device = -1;
        out.how = chosen_by::none;
        out.others = records.size();
        return out;
    }
    std::map<std::uint64_t, std::size_t> open;   // URB id -> its URB, submitted and not yet ended
    std::map<std::uint8_t, int> next_transfer;
    std::map<std::uint8_t, std::size_t> last_on;   // endpoint -> its latest URB submitted
    for (const record &r : records) {
        if (r.bus != out.bus || r.device != out.device) {
            ++out.others;
            continue;
        }
        if (r.type == 'S') {
            urb u;
            u.submitted = true;
            u.s = r;
            if (r.xfer == control && r.has_setup) {
                u.setup = decode_setup(r.setup);
                u.what = kind_of(u.setup);
            }
            // A further piece of a read libusb split: the URB before it on
            // the endpoint asked that no short packet end it quietly.
            const auto before = last_on.find(r.ep);
            const bool piece = r.xfer == bulk && r.in() && before != last_on.end() &&
                               (out.urbs[before->second].s.xfer_flags & short_not_ok) != 0;
            u.transfer = piece ? out.urbs[before->second].transfer : next_transfer[r.ep]++;
            last_on[r.ep] = out.urbs.size();
            open[r.id] = out.urbs.size();
            out.events.push_back({out.urbs.size(), false});
            out.urbs.push_back(std::move(u));
            continue;
        }
        // 'C' or 'E' (or a type `check` refuses: an end as well).
        const auto it = open.find(r.id);
        std::size_t at = 0;
        if (it != open.end()) {
            at = it->second;
            open.erase(it);
        } else {
            at = out.urbs.size();
            out.urbs.emplace_back();
        }
        urb &u = out.urbs[at];
        u.ended = true;
        u.e = r;
        out.events.push_back({at, true});
        if (!out.unplugged() && u.gone()) out.gone = out.events.size() - 1;
    }
    return out;
}

session within(const session &s, std::int64_t from_ns, std::int64_t to_ns) {
    session out;
    out.bus = s.bus;
    out.device = s.device;
    out.how = s.how;
    out.others = s.others;
    std::map<std::size_t, std::size_t> kept;   // index in `s` -> index in `out`
    for (const event &ev : s.events) {
        const urb &u = s.urbs[ev.urb];
        const std::int64_t t = ev.end ? time_ns(u.e) : time_ns(u.s);
        if (t < from_ns || t > to_ns) continue;
        if (!ev.end) {
            kept[ev.urb] = out.urbs.size();
            urb copy = u;
            copy.ended = false;
            copy.e = record{};
            out.events.push_back({out.urbs.size(), false});
            out.urbs.push_back(std::move(copy));
            continue;
        }
        const auto it = kept.find(ev.urb);
        if (it == kept.end()) continue;   // submitted before the window
        urb &c = out.urbs[it->second];
        c.ended = true;
        c.e = u.e;
        out.events.push_back({it->second, true});
        if (!out.unplugged() && c.gone()) out.gone = out.events.size() - 1;
    }
    return out;
}

}  // namespace usbmon
