/*
 * Turns what a guest run left behind into values the judges can compare. One half filters usbmon
 * records by bus, device and time, and pairs submissions with completions by URB id to build a log
 * of wire events in record order. The other half reads a run's folder: its numbers from the result
 * file, its console text from two more. A run's start and end times can serve as the window for
 * the log, since both are in nanoseconds.
 */
#include "kernel_wire.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

namespace kernel {

namespace {

constexpr std::uint8_t set_configuration = 9;
constexpr std::uint8_t clear_feature = 1;
constexpr std::uint8_t to_endpoint = 0x02;   // bmRequestType: standard, host to device, endpoint

// Whole microseconds scaled up, so 2 s and 5 us give 2000005000. The long long factor keeps the
// product in 64 bits.
std::int64_t time_ns(const usbmon::record &r) {
    return r.ts_sec * 1000000000LL + static_cast<std::int64_t>(r.ts_usec) * 1000;
}

// The low byte comes first: bytes 82 00 at offset 4 give 0x0082. The offset may be at most 6.
std::uint16_t le16(const std::array<std::uint8_t, 8> &s, std::size_t at) {
    return static_cast<std::uint16_t>(s[at] | (s[at + 1] << 8));
}

// The flag tells only whether the file opened, so an empty file still counts as read.
std::string slurp(const std::string &path, bool &ok) {
    std::ifstream f(path, std::ios::binary);
    ok = static_cast<bool>(f);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

// With no device in the filter, the first non-root-hub device with bulk traffic on the bus is
// taken. This search ignores the time window, so a window without traffic still gives an empty log
// for the right device.
std::vector<emu::wire_event> wire_log(const std::vector<usbmon::record> &records, const wire_filter &filter) {
    int device = filter.device;
    for (const usbmon::record &r : records) {
        if (device != 0) break;
        if (r.bus == filter.bus && r.device != 1 && r.xfer == usbmon::bulk) device = r.device;
    }
    // Without bulk traffic, any device but the root hub will do. A record from address 0 leaves
    // the search running, as 0 means not found yet.
    for (const usbmon::record &r : records) {
        if (device != 0) break;
        if (r.bus == filter.bus && r.device != 1) device = r.device;
    }
    std::vector<emu::wire_event> log;
    std::map<std::uint8_t, int> next_transfer;
    // The URBs in flight, by usbmon id: where their event is in the log (the
    // submit of a bulk URB, the set_config or clear_halt of a control one).
    std::map<std::uint64_t, std::size_t> in_flight;
    bool gone = false;
    for (const usbmon::record &r : records) {
        if (r.bus != filter.bus || r.device != device) continue;
        const std::int64_t t = time_ns(r);
        if (t < filter.from_ns || t > filter.to_ns) continue;
        if (r.xfer == usbmon::control) {
            if (r.type == 'S' && r.has_setup) {
                const std::uint8_t type = r.setup[0], request = r.setup[1];
                emu::wire_event e;
                e.t_ns = t;
                if (type == 0x00 && request == set_configuration) {
                    e.what = emu::op::set_config;
                    e.value = le16(r.setup, 2);
                } else if (type == to_endpoint && request == clear_feature && le16(r.setup, 2) == 0) {
                    e.what = emu::op::clear_halt;
                    e.ep = static_cast<std::uint8_t>(le16(r.setup, 4));
                    e.value = e.ep;
                } else {
                    continue;
                }
                // An index, not a pointer, because the log may reallocate as it grows.
                in_flight[r.id] = log.size();
                log.push_back(e);
            } else if (r.type == 'C' || r.type == 'E') {
                const auto it = in_flight.find(r.id);
                if (it == in_flight.end()) continue;
                // Control results go into the request's own event as a positive errno: -EPIPe
                // (-32) is stored as 32. Bulk completions below keep the kernel's negative value.
                log[it->second].status = -r.status;
                in_flight.erase(it);
            }
            continue;
        }
        if (r.xfer != usbmon::bulk) continue;
        emu::wire_event e;
        e.t_ns = t;
        e.ep = r.ep;
        if (r.type == 'S' || r.type == 'E') {
            e.what = emu::op::submit;
            e.length = static_cast<int>(r.urb_len);
            // Counted per endpoint address from 0 within the window, so the first two submissions
            // on 0x82 get 0 and 1.
            e.transfer = next_transfer[r.ep]++;
            if (!r.in()) e.data.assign(r.data.begin(), r.data.end());
            if (r.type == 'E') {
                e.status = -r.status;
            } else {
                in_flight[r.id] = log.size();
            }
            log.push_back(e);
            continue;
        }
        const auto it = in_flight.find(r.id);
        if (it == in_flight.end()) continue;   // submitted before the window
        e.what = emu::op::complete;
        e.transfer = log[it->second].transfer;
        e.status = r.status;
        e.length = static_cast<int>(r.urb_len);
        if (r.in()) {
            e.data.assign(r.data.begin(), r.data.end());
            e.data.resize(r.urb_len, 0);   // what a short snap length cut off
        }
        in_flight.erase(it);
        log.push_back(e);
        // Only the first such completion adds an unplug event, directly after it and with the same
        // time.
        if (!gone && (r.status == -ESHUTDOWN || r.status == -ENODEV)) {
            gone = true;
            emu::wire_event u;
            u.t_ns = t;
            u.what = emu::op::unplug;
            log.push_back(u);
        }
    }
    return log;
}

tool_run read_run(const std::string &dir) {
    tool_run r;
    r.dir = dir;
    bool ok = false;
    const std::string result = slurp(dir + "/result", ok);
    if (!ok) {
        r.why = "no " + dir + "/result: the tool was not run to its end";
        return r;
    }
    std::istringstream s(result);
    std::string line;
    int fields = 0;
    while (std::getline(s, line)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        // The value is parsed before the name is checked, so even an unknown name needs a number;
        // stoll throws otherwise.
        const long long v = std::stoll(line.substr(eq + 1));
        if (name == "status") r.status = static_cast<int>(v);
        else if (name == "signal") r.signal = static_cast<int>(v);
        else if (name == "start_ns") r.start_ns = v;
        else if (name == "signal_ns") r.signal_ns = v;
        else if (name == "end_ns") r.end_ns = v;
        else continue;
        ++fields;
    }
    r.out = slurp(dir + "/stdout", ok);
    r.err = slurp(dir + "/stderr", ok);
    // Only the result file decides this; an absent stdout or stderr just leaves its text empty.
    r.ok = fields == 5;
    if (!r.ok) r.why = dir + "/result is incomplete: " + result;
    return r;
}

}  // namespace kernel
