/*
 * Groups a flat list of usbmon records into one device's URBs, transfers and time windows, and
 * works out which frame bytes survive blanking. choose picks the bus and device; session_of then
 * matches ends to submissions through pair_by_id and builds `urbs` and `events`, where each event
 * is an index into `urbs` and stands for one record of the device. transfers, frame_bytes_to_keep
 * and within work from those two lists. Records must come in capture order, since both the pairing
 * and the transfer numbers depend on what came before.
 */
#include "usbmon_session.h"

#include <algorithm>
#include <cerrno>
#include <map>

namespace usbmon {

namespace {

// Linux gives the root hub of each bus address 1, as the first device on it.
bool is_root_hub(int device) { return device == 1; }

}  // namespace

// For each record, the index of the submission it ends, or no_submission for submissions and for
// ends whose submission was not captured. Four records S C S C with one id give none, 0, none, 2.
std::vector<std::size_t> pair_by_id(const std::vector<record> &records) {
    struct urb_key {
        std::uint16_t bus;
        std::uint8_t device;
        std::uint64_t id;
        bool operator<(const urb_key &o) const {
            return bus != o.bus ? bus < o.bus : device != o.device ? device < o.device : id < o.id;
        }
    };
    std::vector<std::size_t> out(records.size(), no_submission);
    std::map<urb_key, std::size_t> open;   // a URB submitted and not yet ended -> its submission
    for (std::size_t i = 0; i < records.size(); ++i) {
        const record &r = records[i];
        const urb_key key{r.bus, r.device, r.id};
        if (r.type == 'S') {
            // Ids are reused, so a new submission replaces one whose end was never seen; the later
            // end then pairs with the nearer submission.
            open[key] = i;
            continue;
        }
        const auto it = open.find(key);
        if (it == open.end()) continue;
        out[i] = it->second;
        // Erased so that a second end with the same id is not paired with a submission already
        // used.
        open.erase(it);
    }
    return out;
}

// Looks for a completed read of the device descriptor that carries the vendor id. Both records are
// needed: the submission holds the setup packet, the completion the descriptor. `bus` and `device`
// are written only on a match, and the first match wins.
bool find_vendor(const std::vector<record> &records, int want_bus, int vendor, int &bus, int &device) {
    const std::vector<std::size_t> submission = pair_by_id(records);
    const auto on_ep0 = [&](const record &r) {
        // Address 0 is every device's before SET_ADDRESS: the kernel reads
        // the device descriptor there first, and again at the address it
        // gives.
        return r.xfer == control && (r.ep & 0x7F) == 0 && r.device != 0 && r.bus != 0 &&
               (want_bus == 0 || r.bus == want_bus);
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        const record &r = records[i];
        if (r.type != 'C' || submission[i] == no_submission || !on_ep0(r)) continue;
        const record &asked = records[submission[i]];
        if (!on_ep0(asked) || !asked.has_setup) continue;
        const setup_packet p = decode_setup(asked.setup);
        // Value 0x0100 asks for descriptor type 1, the device descriptor, whose bytes 8 and 9 hold
        // the vendor id, low byte first: 34 12 is 0x1234. Shorter reads, such as one of the first
        // 8 bytes, are passed over.
        if (kind_of(p) == request::get_descriptor && (p.value >> 8) == 1 && r.status == 0 && r.data.size() >= 12 &&
            r.data[1] == 1 && (r.data[8] | r.data[9] << 8) == vendor) {
            bus = r.bus;
            device = r.device;
            return true;
        }
    }
    return false;
}

// The 16-bit fields are little-endian on the wire: 80 06 00 01 00 00 12 00 gives value 0x0100,
// index 0 and length 18.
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
    // The type bits are tested first, since class and vendor requests reuse the standard numbers:
    // 0xC0 with request 6 is not a descriptor read.
    if ((s.request_type & 0x60) != 0) return request::class_or_vendor;
    if (s.request_type == 0x00 && s.request == 9) return request::set_configuration;
    if (s.request_type == 0x02 && s.request == 1 && s.value == 0) return request::clear_halt;
    if (s.request_type == 0x80 && s.request == 6) return request::get_descriptor;
    return request::other_standard;
}

// These two statuses mean the device or its host controller went away, unlike a stall or a
// cancelled URB.
bool urb::gone() const { return ended && (e.status == -ESHUTDOWN || e.status == -ENODEV); }

std::int64_t time_ns(const record &r) {
    // 1 s and 500 us give 1000500000. The sum is done in 64 bits, as nanoseconds outgrow 32 bits
    // after a few seconds.
    return r.ts_sec * 1000000000LL + static_cast<std::int64_t>(r.ts_usec) * 1000;
}

std::int64_t urb::submit_ns() const { return time_ns(first()); }
// A URB still open at the end of the capture takes its submission time, so it appears to last no
// time.
std::int64_t urb::end_ns() const { return ended ? time_ns(e) : time_ns(s); }

// OUT data travels with the submission and IN data with the completion, so each direction reads a
// different record.
std::vector<std::uint8_t> urb::data() const {
    if (!in()) return submitted ? s.data : std::vector<std::uint8_t>{};
    if (!ended || e.type != 'C') return {};
    std::vector<std::uint8_t> d = e.data;
    // The result has the actual length, whatever the snap length cut: 512 bytes received with 200
    // captured gives 312 zeros at the end. Offsets computed from it therefore stay right.
    d.resize(e.urb_len, 0);
    return d;
}

bool choose(const std::vector<record> &records, const choice &want, int &bus, int &device, chosen_by &how,
            const emu::wire_facts &facts) {
    // Bus numbers start at 1: a record of bus 0 (a damaged one) is no
    // device's, and 0 in a choice means any bus.
    const auto allowed = [&](const record &r) { return r.bus != 0 && (want.bus == 0 || r.bus == want.bus); };
    // A device number given by the caller wins over every guess. With a bus given too, the records
    // are not consulted, so a true result does not mean the device has traffic.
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
    // A negative vendor means none was asked for. A vendor that is not found is no failure; the
    // guesses below still run.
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
    // Each pass scans all the records before the next begins, so command traffic late in the
    // capture beats bulk traffic of another device early on.
    return first([&](const record &r) { return r.xfer == usbmon::bulk && r.ep == facts.command_ep; },
                 chosen_by::command_traffic) ||
           first([](const record &r) { return r.xfer == usbmon::bulk; }, chosen_by::bulk_traffic) ||
           first([](const record &r) { return !is_root_hub(r.device); }, chosen_by::any_traffic);
}

session read_session(const std::vector<record> &records, const choice &want, const emu::wire_facts &facts) {
    int bus = -1, device = -1;
    chosen_by how = chosen_by::none;
    if (!choose(records, want, bus, device, how, facts)) {
        session out;
        // No device was chosen, so every record counts as another's.
        out.others = records.size();
        return out;
    }
    session out = session_of(records, bus, device);
    // session_of marks its result as given, so the real reason is put in afterwards.
    out.how = how;
    return out;
}

// Adds exactly one event for each record of the device, in order, ends without a submission
// included. filter indexes its held packets by event and breaks if that changes.
session session_of(const std::vector<record> &records, int bus, int device) {
    session out;
    out.bus = bus;
    out.device = device;
    out.how = chosen_by::given;
    // Pairing runs over the whole list, not just this device's records, so its indexes agree with
    // `i` below.
    const std::vector<std::size_t> submission = pair_by_id(records);
    std::map<std::size_t, std::size_t> urb_of;     // a submission's record -> its URB
    std::map<std::uint8_t, int> next_transfer;
    std::map<std::uint8_t, std::size_t> last_on;   // endpoint -> its latest URB submitted
    for (std::size_t i = 0; i < records.size(); ++i) {
        const record &r = records[i];
        if (r.bus != bus || r.device != device) {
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
            // the endpoint asked that no short packet end it quietly, and
            // the host controller took it.
            const auto before = last_on.find(r.ep);
            const bool piece = r.xfer == bulk && r.in() && before != last_on.end() &&
                               (out.urbs[before->second].s.xfer_flags & emu::urb_short_not_ok) != 0 &&
                               !out.urbs[before->second].refused();
            // Pieces share the number of the URB before them. Three reads on 0x81 with the flag on
            // the first two are all transfer 0, and the next read is transfer 1. parse leaves the
            // flags 0 for link type 189, so there each bulk read is a transfer of its own.
            u.transfer = piece ? out.urbs[before->second].transfer : next_transfer[r.ep]++;
            last_on[r.ep] = out.urbs.size();
            urb_of[i] = out.urbs.size();
            out.events.push_back({out.urbs.size(), false});
            out.urbs.push_back(std::move(u));
            continue;
        }
        // 'C' or 'E' (or a type `check` refuses: an end as well).
        std::size_t at = 0;
        if (submission[i] != no_submission) {
            // The lookup always succeeds: the pairing key includes bus and device, so the
            // submission belongs to this device and was stored on an earlier turn.
            at = urb_of.at(submission[i]);
        } else {
            at = out.urbs.size();
            // An end whose submission was not captured gets a URB of its own with `submitted` left
            // unset.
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

// Joins the bulk URBs of one endpoint that share a transfer number. URBs without a submission are
// left out, as they have no number or place in the buffer.
std::vector<transfer> transfers(const session &s, std::uint8_t ep) {
    std::vector<transfer> out;
    for (std::size_t i = 0; i < s.urbs.size(); ++i) {
        const urb &u = s.urbs[i];
        if (!u.submitted || u.ep() != ep || u.xfer() != bulk) continue;
        if (out.empty() || out.back().number != u.transfer) {
            transfer t;
            t.ep = ep;
            t.number = u.transfer;
            t.refused = u.refused();   // the host controller turned it down ('E')
            out.push_back(t);
        }
        transfer &t = out.back();
        // Where this URB's data stands in the program's buffer: after its
        // pieces before it.
        std::size_t at = 0;
        for (std::size_t k : t.urbs) at += s.urbs[k].length();
        // Added before the test for an end, so a piece still open also moves the pieces after it
        // to their right offsets.
        t.urbs.push_back(i);
        if (!u.ended) continue;
        ++t.urbs_ended;
        t.end_ns = std::max(t.end_ns, u.end_ns());
        // The first real error stands for the transfer. -ECONNRESET marks a URB that was unlinked,
        // often because an earlier piece failed: -EREMOTEIO then -ECONNRESET gives -EREMOTEIO, and
        // cancelled pieces alone leave 0.
        if (t.status == 0 && u.status() != -ECONNRESET) t.status = u.status();
        if (!u.in()) continue;
        const std::vector<std::uint8_t> d = u.data();
        if (!d.empty()) {
            // A piece that came short leaves a gap of zeros before the next one's data. `received`
            // counts only what the pieces brought, so it can be less than the size of `data`.
            t.data.resize(std::max(t.data.size(), at + d.size()), 0);
            std::copy(d.begin(), d.end(), t.data.begin() + static_cast<std::ptrdiff_t>(at));
        }
        t.received += static_cast<std::uint32_t>(d.size());
    }
    // Decided last, once all the pieces are known; one open piece keeps the whole transfer open.
    for (transfer &t : out) t.ended = !t.refused && t.urbs_ended >= t.urbs.size();
    return out;
}

namespace {

// Where the tool's header buffer holds what it prints: the counter's 4
// bytes, then the type.
constexpr std::size_t fields = 5;
// The order here defines the bits of `fields` in frame_bytes_kept: bits 0 to 3 for the counter's
// bytes, bit 4 for the type.
std::array<std::size_t, fields> field_at(const emu::wire_facts &f) {
    return {f.cnt_at, f.cnt_at + 1, f.cnt_at + 2, f.cnt_at + 3, f.type_at};
}

}  // namespace

// Successive search reads overwrite the start of one buffer, so each field printed comes from the
// last read long enough to reach it. If a read of 64 bytes is followed by one of 4, a field at
// offset 6 is kept in the first and a field at offset 2 in the second.
std::vector<frame_bytes_kept> frame_bytes_to_keep(const session &s, const emu::wire_facts &facts) {
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    const std::array<std::size_t, fields> at = field_at(facts);
    std::vector<frame_bytes_kept> out(s.events.size());
    // The search under way: for each field, the event of the last of its
    // reads that reached it.
    std::array<std::size_t, fields> reached{};
    reached.fill(none);
    const auto end_search = [&] {
        for (std::size_t f = 0; f < fields; ++f) {
            if (reached[f] != none) out[reached[f]].fields |= static_cast<std::uint8_t>(1U << f);
            reached[f] = none;
        }
    };
    for (std::size_t i = 0; i < s.events.size(); ++i) {
        const urb &u = s.urbs[s.events[i].urb];
        if (u.xfer() != bulk || u.ep() != facts.frame_ep) continue;
        if (!s.events[i].end) {
            // Submitting a read of another length ends the search, and only then is it known which
            // read was the last to reach each field.
            if (u.length() != facts.search_read_len) end_search();
            continue;
        }
        if (u.e.type != 'C') continue;   // refused: nothing came
        out[i].frame = true;
        // A completion without its submission is not counted as a search read, though it is still
        // marked as a frame and so gets blanked.
        if (!u.submitted || u.length() != facts.search_read_len) continue;
        // The tool goes by the bytes the read brought (its actual length),
        // those the capture holds or not.
        const record &r = u.e;
        // The magic is kept only where the captured bytes really equal it, so no other content can
        // pass under that flag.
        out[i].magic = r.urb_len >= facts.header_len && r.data.size() >= facts.magic.size() &&
                       std::equal(facts.magic.begin(), facts.magic.end(), r.data.begin());
        for (std::size_t f = 0; f < fields; ++f) {
            if (at[f] < r.urb_len) reached[f] = i;
        }
    }
    // The capture may stop in the middle of a search, and its fields still have to be marked.
    end_search();
    return out;
}

// Zeroes everything but the magic and the marked fields. With `fields` 0x11, the first counter
// byte and the type stay. Offsets count from the start of the frame data, so the caller passes a
// pointer past the usbmon header.
void blank_frame_data(std::uint8_t *data, std::size_t n, const frame_bytes_kept &keep, const emu::wire_facts &facts) {
    const std::array<std::size_t, fields> at = field_at(facts);
    for (std::size_t i = keep.magic ? facts.magic.size() : 0; i < n; ++i) {
        bool kept = false;
        for (std::size_t f = 0; f < fields && !kept; ++f) {
            kept = at[f] == i && (keep.fields & 1U << f) != 0;
        }
        if (!kept) data[i] = 0;
    }
}

// Both limits are inclusive. With a window from 10 to 20, a URB submitted at 12 and completed at
// 25 is kept as still open, and one submitted at 5 is dropped along with its end. Transfer numbers
// are carried over, so they need not start at 0.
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
            // The source URB may already hold an end that lies outside the window; it is cleared
            // here and put back only when its own event passes the time test.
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
        // Worked out afresh, because event indexes in `out` differ from those in `s`.
        if (!out.unplugged() && c.gone()) out.gone = out.events.size() - 1;
    }
    return out;
}

}  // namespace usbmon
